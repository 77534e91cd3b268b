#include "protocol/wire/PadLinkSessionSnapshot.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullPadLinkSessionSnapshot =
    R"({"hostName":"studio","connectionKind":"lan","connectionLabel":"Wi-Fi","folder":"/p/app",)"
    R"("gitBranch":"main","gitDirtyCount":3,"streamKind":"simulator","connectedPhone":"Pat's phone",)"
    R"("macMediaHost":"192.168.1.20","macMediaPort":27822})";

TEST(PadLinkSessionSnapshot, PeerJSONRoundTrips) {
    test::expectRoundTrip<PadLinkSessionSnapshot>(kFullPadLinkSessionSnapshot);
    test::expectRoundTrip<PadLinkSessionSnapshot>(
        R"({"hostName":"","connectionKind":"","connectionLabel":"","gitDirtyCount":0,"streamKind":""})");
}

TEST(PadLinkSessionSnapshot, KeyRules) {
    test::expectRequiredKeys<PadLinkSessionSnapshot>(
        kFullPadLinkSessionSnapshot, {"hostName", "connectionKind", "connectionLabel", "gitDirtyCount", "streamKind"});
    test::expectOptionalKeys<PadLinkSessionSnapshot>(
        kFullPadLinkSessionSnapshot, {"folder", "gitBranch", "connectedPhone", "macMediaHost", "macMediaPort"});
}

TEST(PadLinkSessionSnapshot, MissingPortIsAbsentNotZero) {
    Json json = parseJSON(kFullPadLinkSessionSnapshot);
    json.erase("macMediaPort");
    auto snapshot = PadLinkSessionSnapshot::fromJSON(json);
    EXPECT_FALSE(snapshot.macMediaPort);
    json["gitDirtyCount"] = 2.5;
    EXPECT_THROW(PadLinkSessionSnapshot::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
