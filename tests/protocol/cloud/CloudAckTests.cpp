#include "protocol/cloud/CloudAck.hpp"

#include <gtest/gtest.h>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

TEST(CloudAck, NeedsAStatusText) {
    EXPECT_EQ(CloudAck::fromJSON(parseJSON(R"({"status":"accepted","extra":1})")).status, "accepted");
    for (const char* text : {"{}", R"({"status":null})", R"({"status":1})", R"({"Status":"ok"})", "[]"}) {
        EXPECT_THROW(CloudAck::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

}  // namespace
}  // namespace velto
