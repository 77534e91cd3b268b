#include "protocol/cloud/CloudDevicesWrap.hpp"

#include <gtest/gtest.h>

#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

const char* kList =
    R"({"devices":[{"id":"d","machine_id":"m","display_name":"n","hostname":"h","app_version":"1","online":true,)"
    R"("accepting":true,"created_at":"2025-01-01T00:00:00Z"}]})";

TEST(CloudDevicesWrap, NeedsTheDevicesArray) {
    EXPECT_EQ(CloudDevicesWrap::fromJSON(parseJSON(kList)).devices.size(), 1u);
    EXPECT_TRUE(CloudDevicesWrap::fromJSON(parseJSON(R"({"devices":[]})")).devices.empty());
    for (const char* text : {"{}", R"({"devices":null})", R"({"Devices":[]})", R"({"devices":[{"id":"d"}]})"}) {
        EXPECT_THROW(CloudDevicesWrap::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

}  // namespace
}  // namespace velto
