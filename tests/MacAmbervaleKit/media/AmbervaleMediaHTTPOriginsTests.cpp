#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"

#include <gtest/gtest.h>

#include "support/FakeUserDefaults.hpp"

namespace velto {
namespace {

namespace Origins = AmbervaleMediaHTTPOrigins;

TEST(AmbervaleMediaHTTPOriginsTests, StoredOriginsAreNormalisedAndEmptyOnesDropped) {
    FakeUserDefaults defaults;
    defaults.setStrings(Origins::settingsKey, {" HTTPS://Web.Example/// ", "\n", "http://localhost:3000\r\n"});
    EXPECT_EQ(Origins::allowedOrigins(defaults),
              (std::vector<std::string>{"https://web.example", "http://localhost:3000"}));
}

TEST(AmbervaleMediaHTTPOriginsTests, NothingUsableFallsBackToTheBuiltInList) {
    for (const Json& stored : {Json(nullptr), Json::array(), Json::array({" ", "///"}), Json("https://a.example"),
                               Json::array({1, 2})}) {
        FakeUserDefaults defaults;
        if (!stored.is_null()) defaults.setValue(Origins::settingsKey, stored);
        EXPECT_EQ(Origins::allowedOrigins(defaults), Origins::defaultOrigins()) << stored.dump();
    }
}

TEST(AmbervaleMediaHTTPOriginsTests, TheBuiltInListIsNotStored) {
    FakeUserDefaults defaults;
    Origins::setAllowedOrigins(defaults, {"https://x.example"});
    ASSERT_TRUE(defaults.has(Origins::settingsKey));
    std::vector<std::string> builtIn;
    for (const auto& origin : Origins::defaultOrigins()) builtIn.push_back(" " + origin + "/ ");
    Origins::setAllowedOrigins(defaults, builtIn);
    EXPECT_FALSE(defaults.has(Origins::settingsKey));
}

TEST(AmbervaleMediaHTTPOriginsTests, AFailedWriteKeepsTheOldList) {
    FakeUserDefaults defaults;
    Origins::setAllowedOrigins(defaults, {"https://x.example"});
    defaults.setFailsWrites(true);
    Origins::setAllowedOrigins(defaults, {"https://y.example"});
    EXPECT_EQ(Origins::allowedOrigins(defaults), std::vector<std::string>{"https://x.example"});
}

}  // namespace
}  // namespace velto
