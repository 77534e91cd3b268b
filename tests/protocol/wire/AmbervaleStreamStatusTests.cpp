#include "protocol/wire/AmbervaleStreamStatus.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullStreamStatus =
    R"({"type":"streamStatus","tier":"balanced","locked":false,"fps":24,"targetFPS":30,"dropPercent":3,)"
    R"("maxEdge":1280,"targetKind":"window","targetLabel":"Editor","captureFPS":30,"bytesPerSecond":1834112,)"
    R"("droppedFrames":17,"codec":"h264","handshake":"complete","sessionKey":"win:812","keyframeWaitMs":140})";

TEST(AmbervaleStreamStatus, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleStreamStatus>(kFullStreamStatus);
    test::expectRoundTrip<AmbervaleStreamStatus>(
        R"({"type":"streamStatus","tier":"quality","locked":true,"fps":0,"targetFPS":60,"dropPercent":0,)"
        R"("maxEdge":1920,"targetKind":"simulator"})");
}

TEST(AmbervaleStreamStatus, KeyRules) {
    test::expectRequiredKeys<AmbervaleStreamStatus>(
        kFullStreamStatus, {"type", "tier", "locked", "fps", "targetFPS", "dropPercent", "maxEdge", "targetKind"});
    test::expectOptionalKeys<AmbervaleStreamStatus>(kFullStreamStatus,
                                                    {"targetLabel", "captureFPS", "bytesPerSecond", "droppedFrames",
                                                     "codec", "handshake", "sessionKey", "keyframeWaitMs"});
}

TEST(AmbervaleStreamStatus, LockedMustBeABooleanNotANumber) {
    Json json = parseJSON(kFullStreamStatus);
    json["locked"] = 0;
    EXPECT_THROW(AmbervaleStreamStatus::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
