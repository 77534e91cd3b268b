#include "protocol/wire/AmbervaleSigningIdentity.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullSigningIdentity = R"json({"name":"Apple Development: Ana (TEAM1)","sha1":"0a1b2c3d4e5f60718293a4b5c6d7e8f901234567"})json";

TEST(AmbervaleSigningIdentity, PeerJSONRoundTrips) { test::expectRoundTrip<AmbervaleSigningIdentity>(kFullSigningIdentity); }

TEST(AmbervaleSigningIdentity, BothKeysAreRequired) {
    test::expectRequiredKeys<AmbervaleSigningIdentity>(kFullSigningIdentity, {"name", "sha1"});
}

}  // namespace
}  // namespace velto
