#include "protocol/wire/PadLinkPendingJoin.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

TEST(PadLinkPendingJoin, PeerJSONRoundTripsAndKeyRules) {
    const char* full = R"({"deviceID":"D-1","clientName":"Pat's tablet"})";
    test::expectRoundTrip<PadLinkPendingJoin>(full);
    test::expectRequiredKeys<PadLinkPendingJoin>(full, {"deviceID", "clientName"});
    EXPECT_EQ(PadLinkPendingJoin::fromJSON(parseJSON(full)).id(), "D-1");
}

}  // namespace
}  // namespace velto
