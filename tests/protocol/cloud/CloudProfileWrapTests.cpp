#include "protocol/cloud/CloudProfileWrap.hpp"

#include <gtest/gtest.h>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

const char* kReply =
    R"({"profile":{"id":"p","managedBy":"quillmere","label":"Office","updatedAt":"t","enabled":true,"mode":"pac",)"
    R"("pacUrl":"https://proxy.example.org/proxy.pac"}})";

TEST(CloudProfileWrap, AMissingOrNullProfileIsNone) {
    const auto wrap = CloudProfileWrap::fromJSON(parseJSON(kReply));
    ASSERT_TRUE(wrap.profile);
    EXPECT_EQ(wrap.profile->pacUrl, "https://proxy.example.org/proxy.pac");
    for (const char* text : {"{}", R"({"profile":null})"}) {
        EXPECT_FALSE(CloudProfileWrap::fromJSON(parseJSON(text)).profile) << text;
    }
    for (const char* text : {R"({"profile":"p"})", R"({"profile":{"id":"p"}})"}) {
        EXPECT_THROW(CloudProfileWrap::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

}  // namespace
}  // namespace velto
