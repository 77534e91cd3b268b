#include "protocol/wire/AmbervaleSkillContent.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullSkillContent = R"({"id":"sk-1","name":"Release notes","content":"# Release notes\n\nSteps…","truncated":false})";

TEST(AmbervaleSkillContent, PeerJSONRoundTrips) { test::expectRoundTrip<AmbervaleSkillContent>(kFullSkillContent); }

TEST(AmbervaleSkillContent, EveryKeyIsRequired) {
    // "truncated" too: a reader must not assume the content is whole.
    test::expectRequiredKeys<AmbervaleSkillContent>(kFullSkillContent, {"id", "name", "content", "truncated"});
}

}  // namespace
}  // namespace velto
