#include "platform/JSONFileUserDefaults.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "support/FakeUserDefaults.hpp"
#include "support/LogLines.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

TEST(JSONFileUserDefaultsTests, ValuesSurviveARestartInAPrivateSortedFile) {
    test::TempDir dir;
    const fs::path file = dir / "defaults.json";
    {
        JSONFileUserDefaults defaults(file);
        defaults.setString("projectsRoot", "/home/dev/Projects");
        defaults.setBool("useFixedPIN", true);
        defaults.setString("pairingPIN", "0042");
        defaults.setInteger("ambervaleUpdate.skippedBuild", 118);
        defaults.setNumber("ambervaleUpdate.lastCheckAt", 1781234567.25);
        defaults.setStrings("ambervale.mediaHTTPOrigins", {"http://localhost:5173", "https://app.example"});
        defaults.setBool("autoStartAccepting", false);
        defaults.remove("autoStartAccepting");
    }
    EXPECT_EQ(test::modeOf(file), 0600u);
    Json onDisk = parseJSON(test::readFile(file));
    std::vector<std::string> keys;
    for (const auto& [key, value] : onDisk.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ambervale.mediaHTTPOrigins", "ambervaleUpdate.lastCheckAt",
                                              "ambervaleUpdate.skippedBuild", "pairingPIN", "projectsRoot",
                                              "useFixedPIN"}));

    JSONFileUserDefaults reopened(file);
    EXPECT_EQ(reopened.string("projectsRoot"), "/home/dev/Projects");
    EXPECT_EQ(reopened.boolean("useFixedPIN"), true);
    EXPECT_EQ(reopened.string("pairingPIN"), "0042");
    EXPECT_EQ(reopened.integer("ambervaleUpdate.skippedBuild"), 118);
    EXPECT_EQ(reopened.number("ambervaleUpdate.lastCheckAt"), 1781234567.25);
    EXPECT_EQ(reopened.strings("ambervale.mediaHTTPOrigins"),
              (std::vector<std::string>{"http://localhost:5173", "https://app.example"}));
    EXPECT_FALSE(reopened.has("autoStartAccepting"));
    EXPECT_FALSE(reopened.boolean("autoStartAccepting").has_value());
}

// A hand-edited file: each getter reads only values of its own type.
TEST(JSONFileUserDefaultsTests, ValuesOfAnotherTypeReadAsAbsent) {
    test::TempDir dir;
    test::writeFile(dir / "defaults.json", R"({
        "numberAsText": 5, "textAsBool": "true", "oneAsBool": 1, "fraction": 5.5, "wholeFloat": 5.0,
        "textAsNumber": "7", "mixedList": ["a", 1], "hugeFloat": 1e300, "tooBigInteger": 18446744073709551615,
        "nullValue": null, "objectValue": {"a": 1}, "negative": -9007199254740993
    })");
    JSONFileUserDefaults defaults(dir / "defaults.json");

    EXPECT_FALSE(defaults.string("numberAsText"));
    EXPECT_FALSE(defaults.boolean("textAsBool"));
    EXPECT_FALSE(defaults.boolean("oneAsBool"));
    EXPECT_FALSE(defaults.integer("fraction"));
    EXPECT_EQ(defaults.number("fraction"), 5.5);
    EXPECT_EQ(defaults.integer("wholeFloat"), 5);
    EXPECT_FALSE(defaults.number("textAsNumber"));
    EXPECT_FALSE(defaults.strings("mixedList"));
    EXPECT_FALSE(defaults.integer("hugeFloat"));
    EXPECT_FALSE(defaults.integer("tooBigInteger"));
    EXPECT_TRUE(defaults.number("tooBigInteger").has_value());
    EXPECT_EQ(defaults.integer("negative"), -9007199254740993);
    EXPECT_FALSE(defaults.has("nullValue"));
    EXPECT_FALSE(defaults.string("objectValue"));
    EXPECT_TRUE(defaults.value("objectValue").has_value());
    EXPECT_FALSE(defaults.string("missing"));
}

struct CorruptCase {
    const char* name;
    std::string text;
};

class CorruptDefaultsFile : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptDefaultsFile, ReadsAsEmptyIsReportedAndTheNextWriteReplacesItKeepingTheOldText) {
    test::TempDir dir;
    const fs::path file = dir / "defaults.json";
    test::writeFile(file, GetParam().text);
    test::LogLines log;
    JSONFileUserDefaults defaults(file, log.sink());

    EXPECT_FALSE(defaults.has("useFixedPIN"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(file.string()), std::string::npos) << log.lines[0];
    EXPECT_EQ(log.lines[0].rfind("runtime: ", 0), 0u) << log.lines[0];

    defaults.setBool("useFixedPIN", true);
    EXPECT_EQ(parseJSON(test::readFile(file)), Json({{"useFixedPIN", true}}));
    EXPECT_EQ(test::readFile(dir / "defaults.json.corrupt"), GetParam().text);
    EXPECT_EQ(JSONFileUserDefaults(file).boolean("useFixedPIN"), true);

    // Only the first write after reading the broken file sets it aside.
    defaults.setBool("useFixedPIN", false);
    EXPECT_EQ(test::readFile(dir / "defaults.json.corrupt"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptDefaultsFile,
    ::testing::Values(CorruptCase{"Truncated", R"({"useFixedPIN": tr)"}, CorruptCase{"Empty", ""},
                      CorruptCase{"TopLevelArray", R"([{"useFixedPIN": true}])"},
                      CorruptCase{"TopLevelNull", "null"}, CorruptCase{"InvalidUTF8", "{\"a\": \"\xff\xfe\"}"},
                      CorruptCase{"TrailingGarbage", R"({"a": 1} x)"},
                      CorruptCase{"TooDeep", std::string(5000, '[') + std::string(5000, ']')}),
    [](const auto& info) { return info.param.name; });

TEST(JSONFileUserDefaultsTests, AMissingFileIsEmptyAndNotReported) {
    test::TempDir dir;
    test::LogLines log;
    JSONFileUserDefaults defaults(dir / "defaults.json", log.sink());
    EXPECT_FALSE(defaults.has("projectsRoot"));
    EXPECT_TRUE(log.lines.empty());
    defaults.remove("projectsRoot");
    EXPECT_FALSE(fs::exists(dir / "defaults.json")) << "removing a missing key writes nothing";
}

TEST(JSONFileUserDefaultsTests, AFailedWriteThrowsAndChangesNothing) {
    test::TempDir dir;
    const fs::path file = dir / "settings" / "defaults.json";
    fs::create_directory(dir / "settings");
    JSONFileUserDefaults defaults(file);
    defaults.setString("projectsRoot", "/old");

    fs::remove_all(dir / "settings");
    EXPECT_THROW(defaults.setString("projectsRoot", "/new"), UserDefaultsError);
    EXPECT_EQ(defaults.string("projectsRoot"), "/old");
    EXPECT_THROW(defaults.remove("projectsRoot"), UserDefaultsError);
    EXPECT_EQ(defaults.string("projectsRoot"), "/old");
}

TEST(JSONFileUserDefaultsTests, NonFiniteNumbersAreRefused) {
    test::TempDir dir;
    JSONFileUserDefaults defaults(dir / "defaults.json");
    EXPECT_THROW(defaults.setNumber("ambervaleUpdate.lastCheckAt", std::nan("")), UserDefaultsError);
    EXPECT_THROW(defaults.setNumber("ambervaleUpdate.lastCheckAt", std::numeric_limits<double>::infinity()),
                 UserDefaultsError);
    EXPECT_FALSE(defaults.has("ambervaleUpdate.lastCheckAt"));
    EXPECT_FALSE(fs::exists(dir / "defaults.json"));
}

TEST(JSONFileUserDefaultsTests, DefaultFileFollowsXDGConfigHome) {
    test::TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    fs::path file = JSONFileUserDefaults::defaultFile();
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(file, dir.path() / "VeltoMacAmbervale" / "defaults.json");
    EXPECT_TRUE(fs::is_directory(dir / "VeltoMacAmbervale"));
}

TEST(FakeUserDefaultsTests, ReadsLikeTheFileAndCanRefuseWrites) {
    FakeUserDefaults defaults(Json{{"useFixedPIN", "yes"}, {"cloudRelayEnabled", false}});
    EXPECT_FALSE(defaults.boolean("useFixedPIN"));
    EXPECT_EQ(defaults.boolean("cloudRelayEnabled"), false);
    defaults.setFailsWrites(true);
    EXPECT_THROW(defaults.setBool("cloudRelayEnabled", true), UserDefaultsError);
    EXPECT_EQ(defaults.boolean("cloudRelayEnabled"), false);
    EXPECT_EQ(defaults.writeCount(), 0);
}

}  // namespace
}  // namespace velto
