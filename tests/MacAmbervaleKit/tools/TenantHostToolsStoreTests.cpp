#include "MacAmbervaleKit/tools/TenantHostToolsStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/FakeTeamIsolation.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAlice = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

void makeTool(const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    test::writeFile(path, "#!/bin/sh\n");
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

class TenantHostToolsStoreTests : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        isolation->setArmed(true);
    }

    TenantHostToolsStore::HostFolders folders(std::string searchPath = "") const {
        return {home, {dir / "homebrew", dir / "usr-bin"}, std::move(searchPath)};
    }

    // Tool name → source, relative to the test folder.
    std::map<std::string, std::string> chosen(const std::string& searchPath = "") const {
        std::map<std::string, std::string> relative;
        for (const auto& [name, source] : TenantHostToolsStore::chooseTools(folders(searchPath))) {
            relative[name] = fs::path(source).lexically_relative(dir.path()).string();
        }
        return relative;
    }

    fs::path bin() const { return dir / "Tenants" / kAlice / "bin"; }
    std::string linkOf(const std::string& name) const { return fs::read_symlink(bin() / name).string(); }

    test::TempDir dir;
    fs::path home = dir / "home";
    ManualClock clock;
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>(dir / "Tenants");
    TenantHostToolsStore store{isolation, clock, folders()};
};

TEST_F(TenantHostToolsStoreTests, ToolsComeFromTheFirstFolderThatHasThem) {
    makeTool(home / ".nvm/versions/node/v18.19.1/bin/node");
    makeTool(home / ".nvm/versions/node/v20.11.0/bin/node");
    makeTool(home / ".nvm/versions/node/v20.11.0/bin/npx");
    makeTool(home / ".local/bin/npm");
    makeTool(home / ".cargo/bin/cargo");
    makeTool(dir / "homebrew/git");
    makeTool(dir / "usr-bin/git");
    makeTool(dir / "usr-bin/make", false);
    fs::create_directories(dir / "usr-bin/jq");
    makeTool(dir / "on-path/jq");
    makeTool(dir / "relative/gh");
    makeTool(dir / "usr-bin/notatool");
    EXPECT_EQ(chosen((dir / "on-path").string() + "::relative:" + (dir / "usr-bin/").string()),
              (std::map<std::string, std::string>{
                  // The newest node version's folder gives the node family.
                  {"node", "home/.nvm/versions/node/v20.11.0/bin/node"},
                  {"npx", "home/.nvm/versions/node/v20.11.0/bin/npx"},
                  // Other members only when that folder has none: here from the home's tools.
                  {"npm", "home/.local/bin/npm"},
                  {"cargo", "home/.cargo/bin/cargo"},
                  // The earlier system folder wins.
                  {"git", "homebrew/git"},
                  // A folder named jq is no tool; an absolute PATH entry is searched,
                  // a relative one ("relative", gh) is not; a file that cannot run
                  // (make) and a name off the list are left out.
                  {"jq", "on-path/jq"},
              }));
}

TEST_F(TenantHostToolsStoreTests, TheNodeFamilyStaysWithTheFolderThatHasNode) {
    makeTool(dir / "homebrew/node");
    makeTool(dir / "homebrew/npm");
    makeTool(home / ".local/bin/npm");
    EXPECT_EQ(chosen(), (std::map<std::string, std::string>{{"node", "homebrew/node"}, {"npm", "homebrew/npm"}}));
}

// What of the owner's home a teammate's sandbox shows for the chosen tools:
// a node installation whole, another tool's folder alone (never ~/.cargo
// with its credentials), the real place of a linked tool, nothing of the
// application folder and nothing outside the home.
TEST_F(TenantHostToolsStoreTests, SandboxFoldersShowTheToolsAndNothingAroundThem) {
    makeTool(home / ".nvm/versions/node/v20.11.0/bin/node");
    fs::create_directories(home / ".nvm/versions/node/v20.11.0/lib/node_modules/npm");
    makeTool(home / ".cargo/bin/cargo");
    test::writeFile(home / ".cargo/credentials.toml", "token\n");
    makeTool(home / ".local/bin/jq");
    makeTool(home / "tools/gh-2/bin/gh");
    fs::create_symlink(home / "tools/gh-2/bin/gh", home / ".local/bin/gh");
    makeTool(dir / "usr-bin/git");
    const fs::path appFolder = home / ".local/share/VeltoMacAmbervale";
    fs::create_directories(appFolder);
    EXPECT_EQ(TenantHostToolsStore::sandboxFolders(folders(), appFolder),
              (std::vector<fs::path>{home / ".cargo/bin", home / ".local/bin", home / ".nvm/versions/node/v20.11.0",
                                     home / "tools/gh-2/bin"}));
}

TEST(TenantHostToolsStoreNames, VersionNamesCompareDigitRunsAsNumbers) {
    std::vector<std::string> names{"v9.8.0", "v18.19.1", "v10.0.0", "v20.11.0", "v20.2.0", "v20.11.0-rc", "v020.11.1"};
    std::sort(names.begin(), names.end(), TenantHostToolsStore::newerVersionName);
    EXPECT_EQ(names, (std::vector<std::string>{"v020.11.1", "v20.11.0-rc", "v20.11.0", "v20.2.0", "v18.19.1",
                                               "v10.0.0", "v9.8.0"}));
}

TEST(TenantHostToolsStoreNames, OnlyHexadecimalEightFourFourFourTwelveIdsNameFolders) {
    struct Case {
        std::string id;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{kAlice, true},
                                           {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
                                           {"0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", false},
                                           {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", false},
                                           {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d5", false},
                                           {"0a1b2c3g-4e5f-4a6b-8c7d-9e0f1a2b3c4d", false},
                                           {"../../../../../../../../../../tmp/x", false},
                                           {" 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", false},
                                           {"", false}}) {
        EXPECT_EQ(TenantHostToolsStore::isTenantID(c.id), c.accepted) << c.id;
    }
}

TEST_F(TenantHostToolsStoreTests, SyncLinksNewToolsReplacesStaleOnesAndLeavesTheTeammatesOwn) {
    test::LogCapture log;
    makeTool(home / ".nvm/versions/node/v18.19.1/bin/node");
    makeTool(dir / "homebrew/git");
    makeTool(dir / "usr-bin/jq");
    makeTool(dir / "usr-bin/xcrun");
    fs::create_directories(bin() / "jq");
    test::writeFile(bin() / "git", "the teammate's own file");
    for (const char* wrapper : {"xcodebuild", "codesign", "xcrun", "notarytool"}) {
        test::writeFile(bin() / wrapper, std::string("wrapper ") + wrapper);
    }

    store.sync(kAlice);
    EXPECT_EQ(linkOf("node"), (home / ".nvm/versions/node/v18.19.1/bin/node").string());
    EXPECT_EQ(linkOf("git"), (dir / "homebrew/git").string()) << "a plain file is replaced by the link";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(bin() / "jq"))) << "a folder is left alone";
    for (const char* wrapper : {"xcodebuild", "codesign", "xcrun", "notarytool"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bin() / wrapper))) << wrapper;
        EXPECT_EQ(test::readFile(bin() / wrapper), std::string("wrapper ") + wrapper);
    }
    EXPECT_TRUE(log.contains("host_tools sync user=0a1b2c3d linked=2"));

    // Within 30 s nothing is looked at again, not even a new version.
    makeTool(home / ".nvm/versions/node/v20.11.0/bin/node");
    clock.advance(29s);
    store.sync(kAlice);
    EXPECT_EQ(linkOf("node"), (home / ".nvm/versions/node/v18.19.1/bin/node").string());

    // From 30 s on the stale link is replaced and counted; the others stay.
    clock.advance(1s);
    store.sync(kAlice);
    EXPECT_EQ(linkOf("node"), (home / ".nvm/versions/node/v20.11.0/bin/node").string());
    EXPECT_TRUE(log.contains("host_tools sync user=0a1b2c3d linked=1"));

    // Links already right make nothing and log nothing.
    clock.advance(30s);
    const auto before = log.text();
    store.sync(kAlice);
    EXPECT_EQ(log.text().find("linked=", before.size()), std::string::npos);
}

TEST_F(TenantHostToolsStoreTests, NothingIsLinkedThroughALinkedBinOrForIdsThatNameNoTenant) {
    makeTool(dir / "homebrew/git");
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(bin().parent_path());
    fs::create_directory_symlink(elsewhere, bin());
    store.sync(kAlice);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "a bin that is a link is refused";

    for (const std::string id : {"../escape", "   ", "alice"}) {
        store.sync(id);
        std::map<std::string, std::string> environment{{"PATH", "/usr/bin"}};
        store.sessionPATH(id, environment);
        EXPECT_EQ(environment.at("PATH"), "/usr/bin") << id;
    }
    EXPECT_FALSE(fs::exists(dir / "escape"));
    EXPECT_FALSE(fs::exists(dir / "Tenants" / "alice"));
}

TEST_F(TenantHostToolsStoreTests, DisarmedIsolationLinksNothingAndLeavesPathAlone) {
    makeTool(dir / "homebrew/git");
    isolation->setArmed(false);
    std::map<std::string, std::string> environment{{"PATH", "/usr/bin"}};
    store.sessionPATH(kAlice, environment);
    EXPECT_EQ(environment.at("PATH"), "/usr/bin");
    EXPECT_FALSE(fs::exists(dir / "Tenants"));

    // The throttle was not marked: arming later links at once.
    isolation->setArmed(true);
    store.sync(kAlice);
    EXPECT_EQ(linkOf("git"), (dir / "homebrew/git").string());
}

TEST_F(TenantHostToolsStoreTests, SessionPathPutsTheTenantBinFirstOnce) {
    const std::string tenantBin = bin().string();
    struct Case {
        std::optional<std::string> path;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, tenantBin + ":/usr/bin:/bin"},
        {"", tenantBin + ":"},
        {tenantBin + ":/usr/bin", tenantBin + ":/usr/bin"},
        {":" + tenantBin + ":/usr/bin", ":" + tenantBin + ":/usr/bin"},
        {"/usr/bin:" + tenantBin, tenantBin + ":/usr/bin:" + tenantBin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("(none)"));
        std::map<std::string, std::string> environment{{"HOME", "/home/teammate"}};
        if (c.path) environment["PATH"] = *c.path;
        store.sessionPATH(kAlice, environment);
        EXPECT_EQ(environment.at("PATH"), c.expected);
        EXPECT_EQ(environment.at("HOME"), "/home/teammate");
    }
}

}  // namespace
}  // namespace velto
