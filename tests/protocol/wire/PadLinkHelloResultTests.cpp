#include "protocol/wire/PadLinkHelloResult.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullPadLinkHelloResult =
    R"({"token":"tok-1","mediaPort":27822,"rpcPort":9000,"session":{"hostName":"studio","connectionKind":"lan",)"
    R"("connectionLabel":"Wi-Fi","gitDirtyCount":0,"streamKind":"mac"}})";

TEST(PadLinkHelloResult, PeerJSONRoundTripsAndKeyRules) {
    test::expectRoundTrip<PadLinkHelloResult>(kFullPadLinkHelloResult);
    test::expectRequiredKeys<PadLinkHelloResult>(kFullPadLinkHelloResult, {"token", "mediaPort", "rpcPort", "session"});
}

TEST(PadLinkHelloResult, ASessionMissingAKeyFailsTheWholeResult) {
    Json json = parseJSON(kFullPadLinkHelloResult);
    json["session"].erase("streamKind");
    EXPECT_THROW(PadLinkHelloResult::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
