#include "protocol/wire/AmbervaleSkillPack.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFull =
    R"({"id":"sk-1","name":"Release notes","path":"/Users/me/Skills/release-notes","summary":"Writes notes",)"
    R"("agentEnabled":true,"updatedAt":"2026-07-08T09:10:11Z"})";

TEST(AmbervaleSkillPack, PeerJSONRoundTrips) { test::expectRoundTrip<AmbervaleSkillPack>(kFull); }

TEST(AmbervaleSkillPack, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleSkillPack>(kFull, {"id", "name", "path", "summary", "agentEnabled", "updatedAt"});
}

TEST(AmbervaleSkillPack, DateMustBeWholeSecondText) {
    Json json = parseJSON(kFull);
    json["updatedAt"] = "2026-07-08T09:10:11.5Z";
    EXPECT_THROW(AmbervaleSkillPack::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
