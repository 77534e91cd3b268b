#include "protocol/wire/AmbervaleMediaSessionInfo.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullMediaSessionInfo =
    R"({"key":"sim:abc","kind":"simulator","label":"iPhone 15","udid":"ABC","isDefault":true,)"
    R"("viewers":2,"viewerLimit":5})";

TEST(AmbervaleMediaSessionInfo, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMediaSessionInfo>(kFullMediaSessionInfo);
    test::expectRoundTrip<AmbervaleMediaSessionInfo>(
        R"({"key":"default","kind":"display","isDefault":false,"viewers":0,"viewerLimit":5})");
}

TEST(AmbervaleMediaSessionInfo, KeyRules) {
    test::expectRequiredKeys<AmbervaleMediaSessionInfo>(kFullMediaSessionInfo,
                                                         {"key", "kind", "isDefault", "viewers", "viewerLimit"});
    test::expectOptionalKeys<AmbervaleMediaSessionInfo>(kFullMediaSessionInfo, {"label", "udid"});
}

TEST(AmbervaleMediaSessionInfo, IdentityIsTheKey) {
    auto info = AmbervaleMediaSessionInfo::fromJSON(parseJSON(kFullMediaSessionInfo));
    EXPECT_EQ(info.id(), "sim:abc");
}

}  // namespace
}  // namespace velto
