#include "protocol/wire/AmbervaleSkillPack.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullSkillPack =
    R"({"id":"sk-1","name":"Release notes","path":"/Users/me/Skills/release-notes","summary":"Writes notes",)"
    R"("agentEnabled":true,"updatedAt":"2026-07-08T09:10:11Z"})";

TEST(AmbervaleSkillPack, PeerJSONRoundTrips) { test::expectRoundTrip<AmbervaleSkillPack>(kFullSkillPack); }

TEST(AmbervaleSkillPack, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleSkillPack>(kFullSkillPack, {"id", "name", "path", "summary", "agentEnabled", "updatedAt"});
}

TEST(AmbervaleSkillPack, DateMustBeWholeSecondText) {
    Json json = parseJSON(kFullSkillPack);
    json["updatedAt"] = "2026-07-08T09:10:11.5Z";
    EXPECT_THROW(AmbervaleSkillPack::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
