#include "protocol/wire/AmbervaleStreamRefusal.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullStreamRefusal =
    R"({"type":"streamError","code":"session-ceiling","message":"At most 4 capture sessions run at once.",)"
    R"("limit":4,"active":4})";

TEST(AmbervaleStreamRefusal, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleStreamRefusal>(kFullStreamRefusal);
    test::expectRoundTrip<AmbervaleStreamRefusal>(
        R"({"type":"streamError","code":"unknown-target","message":"No such window."})");
}

TEST(AmbervaleStreamRefusal, KeyRules) {
    test::expectRequiredKeys<AmbervaleStreamRefusal>(kFullStreamRefusal, {"type", "code", "message"});
    test::expectOptionalKeys<AmbervaleStreamRefusal>(kFullStreamRefusal, {"limit", "active"});
}

}  // namespace
}  // namespace velto
