#include "protocol/wire/AmbervaleHostAgentAuthKind.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace velto {
namespace {

TEST(AmbervaleHostAgentAuthKind, ParsesOnlyTheExactTexts) {
    EXPECT_EQ(parseAmbervaleHostAgentAuthKind("apiKey"), AmbervaleHostAgentAuthKind::apiKey);
    EXPECT_EQ(parseAmbervaleHostAgentAuthKind("codexOAuth"), AmbervaleHostAgentAuthKind::codexOAuth);
    for (std::string_view text : {"APIKEY", "apikey", "ApiKey", "codexoauth", "CodexOAuth", " apiKey", "apiKey ", ""}) {
        EXPECT_FALSE(parseAmbervaleHostAgentAuthKind(text)) << text;
    }
}

TEST(AmbervaleHostAgentAuthKind, TextAndHashFollowTheRawValue) {
    for (auto kind : kAmbervaleHostAgentAuthKinds.allCases()) {
        EXPECT_EQ(parseAmbervaleHostAgentAuthKind(rawValue(kind)), kind);
        EXPECT_EQ(std::hash<AmbervaleHostAgentAuthKind>{}(kind), std::hash<std::string_view>{}(rawValue(kind)));
    }
    EXPECT_EQ(rawValue(AmbervaleHostAgentAuthKind::codexOAuth), "codexOAuth");
}

}  // namespace
}  // namespace velto
