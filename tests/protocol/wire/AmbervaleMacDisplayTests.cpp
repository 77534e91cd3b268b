#include "protocol/wire/AmbervaleMacDisplay.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullMacDisplay = R"({"displayID":69733378,"name":"Built-in Retina Display","width":1512,"height":982,"isMain":true})";

TEST(AmbervaleMacDisplay, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMacDisplay>(kFullMacDisplay);
    test::expectRoundTrip<AmbervaleMacDisplay>(R"({"displayID":2,"name":"","width":3840,"height":2160,"isMain":false})");
}

TEST(AmbervaleMacDisplay, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleMacDisplay>(kFullMacDisplay, {"displayID", "name", "width", "height", "isMain"});
}

TEST(AmbervaleMacDisplay, IdentityIsTheDisplayNumber) {
    EXPECT_EQ(AmbervaleMacDisplay::fromJSON(parseJSON(kFullMacDisplay)).id(), 69733378);
}

}  // namespace
}  // namespace velto
