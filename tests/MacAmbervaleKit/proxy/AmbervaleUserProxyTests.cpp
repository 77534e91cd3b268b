#include "MacAmbervaleKit/proxy/AmbervaleUserProxy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/ScratchDir.hpp"

namespace velto {
namespace {

std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(AmbervaleUserProxy, SettingEditsKeepTheRestOfTheFile) {
    struct Row {
        std::string before;
        std::optional<std::string> value;  // none removes the entry
        std::string after;
    };
    const std::vector<Row> rows{
        {"{}", "http://p:1", "{\n  \"http.proxy\": \"http://p:1\"\n}"},
        {"{\"a\": 1}", "http://p:1", "{\"a\": 1,\n  \"http.proxy\": \"http://p:1\"\n}"},
        {"{\n  // keep\n  \"http.proxy\": \"http://old:1\", \"b\": 2\n}", "http://new:2",
         "{\n  // keep\n  \"http.proxy\": \"http://new:2\", \"b\": 2\n}"},
        {"{\"http.proxy\": null, \"b\": 2}", "x", "{\"http.proxy\": \"x\", \"b\": 2}"},
        {"{\"http.proxy\": 12}", "x", "{\"http.proxy\": \"x\"}"},
        {"{}", "a\\b\"c\x01", "{\n  \"http.proxy\": \"a\\\\b\\\"c\\u0001\"\n}"},
        {"{\"http.proxy\": \"x\"}", std::nullopt, "{}"},
        {"{\n  \"http.proxy\": \"x\"\n}", std::nullopt, "{}"},
        {"{\"http.proxy\": \"x\", \"b\": 2}", std::nullopt, "{ \"b\": 2}"},
        {"{\"a\": 1, \"http.proxy\": \"x\"}", std::nullopt, "{\"a\": 1}"},
        {"{\"a\": 1, \"http.proxy\": \"x\", \"b\": 2}", std::nullopt, "{\"a\": 1, \"b\": 2}"},
        {"{\"a\": 1}", std::nullopt, "{\"a\": 1}"},
    };
    test::ScratchDir dir;
    for (const auto& row : rows) {
        const auto file = dir.path() / "settings.json";
        std::filesystem::remove(file.string() + ".velto-backup");
        write(file, row.before);
        const bool ok = row.value ? AmbervaleUserProxy::setSetting(file, "http.proxy", *row.value)
                                  : AmbervaleUserProxy::removeSetting(file, "http.proxy");
        EXPECT_TRUE(ok) << row.before;
        EXPECT_EQ(read(file), row.after) << row.before;
    }
}

TEST(AmbervaleUserProxy, RefusesFilesItCannotEdit) {
    test::ScratchDir dir;
    const auto file = dir.path() / "settings.json";
    for (const std::string& text : {std::string("no braces"), std::string("{\xff}")}) {
        write(file, text);
        EXPECT_FALSE(AmbervaleUserProxy::setSetting(file, "http.proxy", "x"));
        EXPECT_EQ(read(file), text);
    }
}

TEST(AmbervaleUserProxy, TheFirstChangeKeepsABackupForever) {
    test::ScratchDir dir;
    const auto file = dir.path() / "settings.json";
    write(file, "{\"a\": 1}");
    ASSERT_TRUE(AmbervaleUserProxy::setSetting(file, "http.proxy", "one"));
    ASSERT_TRUE(AmbervaleUserProxy::setSetting(file, "http.proxy", "two"));
    EXPECT_EQ(read(dir.path() / "settings.json.velto-backup"), "{\"a\": 1}");
    EXPECT_EQ(read(file), "{\"a\": 1,\n  \"http.proxy\": \"two\"\n}");
}

TEST(AmbervaleUserProxy, EditorsOnlyWhereInstalled) {
    test::ScratchDir dir;
    AmbervaleUserProxy user(dir.path(), ProcessRunner::shared(), (dir.path() / "no-git").string());
    EXPECT_FALSE(user.setEditorProxy("http://p:1"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Code"));
    write(dir.path() / "Cursor" / "User" / "settings.json", "{}");
    EXPECT_TRUE(user.setEditorProxy("http://p:1"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Code"));
    user.clearEditorProxy();
    EXPECT_EQ(read(dir.path() / "Cursor" / "User" / "settings.json"), "{}");
    // Without git nothing is written there, and unsetting still counts as done.
    EXPECT_FALSE(user.setGitProxy("http://p:1"));
    EXPECT_EQ(user.currentGitProxy(), std::nullopt);
}

TEST(AmbervaleUserProxy, EnvironmentOnlyForAnEnabledProfileWithAnAddress) {
    ProxyProfile profile;
    profile.enabled = true;
    profile.mode = "explicit";
    profile.http = ProxyProfile::ProxyEndpoint{"proxy.lan", 3128};
    profile.bypass = std::vector<std::string>{"*.corp"};
    const auto env = AmbervaleUserProxy::environment(profile);
    EXPECT_EQ(env.size(), 8u);
    EXPECT_EQ(env.at("all_proxy"), "http://proxy.lan:3128");
    EXPECT_TRUE(env.at("NO_PROXY").starts_with("*.corp,localhost,127.0.0.1,"));
    profile.enabled = false;
    EXPECT_TRUE(AmbervaleUserProxy::environment(profile).empty());
    profile.enabled = true;
    profile.http.reset();
    profile.mode = "pac";
    EXPECT_TRUE(AmbervaleUserProxy::environment(profile).empty());
    EXPECT_EQ(AmbervaleUserProxy::noProxyValue(std::nullopt).substr(0, 10), "localhost,");
}

}  // namespace
}  // namespace velto
