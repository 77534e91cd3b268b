// A removal a store of host tools could not make is answered as an error
// naming what stayed, never as a success; what could be removed is gone.
// An entry is made unremovable by putting a folder with something in it
// where its file was: unlink refuses it whoever runs the test, root too.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "support/FakeSecretStore.hpp"
#include "support/TestSupport.hpp"

namespace velto::removal_failure_tests {
namespace {

namespace fs = std::filesystem;

void holdInPlace(const fs::path& file) {
    fs::remove(file);
    fs::create_directories(file / "held");
}

// The error a call throws, or none when it answers success.
std::optional<std::string> failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return std::nullopt;
}

struct RemovingStore {
    const char* name;
    // Saves "kept" and "held" in the folder, then removes "held" with its
    // document held in place; answers what the removal threw.
    std::function<std::optional<std::string>(const fs::path& folder)> removeHeld;
};

AmbervaleMacScript scriptOf(const std::string& id) {
    return AmbervaleMacScript{id, "Name " + id, "", "/bin/true", {}, std::nullopt, false, std::nullopt, Date{}};
}

const std::vector<RemovingStore>& removingStores() {
    static const std::vector<RemovingStore> stores{
        {"automations",
         [](const fs::path& folder) {
             AutomationsStore store(folder, SystemClock::shared());
             for (const char* id : {"kept", "held"}) store.save(AmbervaleAutomation{id, "Name", {}, Date{}});
             holdInPlace(folder / "held.json");
             return failureOf([&] { store.remove("held"); });
         }},
        {"scripts",
         [](const fs::path& folder) {
             ScriptsStore store(folder, SystemClock::shared());
             for (const char* id : {"kept", "held"}) store.save(scriptOf(id), std::nullopt);
             holdInPlace(folder / "held.json");
             return failureOf([&] { store.remove("held"); });
         }},
        {"skills",
         [](const fs::path& folder) {
             test::TempDir pack;
             test::writeFile(pack.path() / "SKILL.md", "# Review\n");
             HostSkillsStore store(folder, SystemClock::shared());
             for (const char* id : {"kept", "held"}) {
                 store.save(AmbervaleSkillPack{id, "Name", pack.path().string(), "", true, Date{}});
             }
             holdInPlace(folder / "held.json");
             return failureOf([&] { store.remove("held"); });
         }},
        {"mcp",
         [](const fs::path& folder) {
             FakeSecretStore secrets;
             HostMCPServerStore store(folder, secrets, SystemClock::shared());
             for (const char* id : {"kept", "held"}) {
                 AmbervaleMCPServer server;
                 server.id = id;
                 server.name = "Name";
                 server.command = "npx";
                 store.save(server, HostMCPServerStore::EnvironmentChanges{{"TOKEN", "s3cret-value"}});
             }
             holdInPlace(folder / "held.json");
             auto failure = failureOf([&] { store.remove("held"); });
             // The record's secret went all the same.
             EXPECT_FALSE(store.environmentValue("held", "TOKEN"));
             EXPECT_EQ(store.environmentValue("kept", "TOKEN"), "s3cret-value");
             return failure;
         }},
    };
    return stores;
}

TEST(HostToolStoresRemovalTests, ADocumentThatStaysFailsItsRemovalByName) {
    for (const auto& kind : removingStores()) {
        SCOPED_TRACE(kind.name);
        test::TempDir folder;
        const auto failure = kind.removeHeld(folder.path());
        ASSERT_TRUE(failure) << "the removal answered success";
        EXPECT_NE(failure->find("held.json"), std::string::npos) << *failure;
        EXPECT_TRUE(fs::exists(folder.path() / "kept.json"));
    }
}

// A server's secret that cannot be removed: the removal names it (by its
// variable, never its value) and the server's record is removed all the same.
TEST(HostToolStoresRemovalTests, AnMCPServersSecretThatStaysIsNamedAndTheRecordGoes) {
    test::TempDir folder;
    FakeSecretStore secrets;
    HostMCPServerStore store(folder.path(), secrets, SystemClock::shared());
    AmbervaleMCPServer server;
    server.id = "held";
    server.name = "Name";
    server.command = "npx";
    store.save(server, HostMCPServerStore::EnvironmentChanges{{"API_KEY", "s3cret-value"}, {"OTHER", "x"}});
    secrets.setFailsRemovals(true);
    const auto failure = failureOf([&] { store.remove("held"); });
    ASSERT_TRUE(failure) << "the removal answered success";
    EXPECT_NE(failure->find("API_KEY"), std::string::npos) << *failure;
    EXPECT_EQ(failure->find("s3cret-value"), std::string::npos) << *failure;
    EXPECT_FALSE(fs::exists(folder.path() / "held.json"));
}

// A purge removes every script of its batch that it can and answers which
// stayed, rather than a success that counts it as deleted. The purge lists
// before it removes, so the script that stays is listed from a copy of its
// document under another name while its own name is held.
TEST(HostToolStoresRemovalTests, APurgeRemovesWhatItCanAndNamesWhatStayed) {
    test::TempDir folder;
    ScriptsStore store(folder.path(), SystemClock::shared());
    for (const char* id : {"tmp-a", "tmp-b", "tmp-c"}) store.save(scriptOf(id), std::nullopt);
    fs::copy_file(folder.path() / "tmp-b.json", folder.path() / "copy.json");
    holdInPlace(folder.path() / "tmp-b.json");
    ScriptsStore::PurgeFilter filter;
    filter.idPrefix = "tmp-";
    const auto failure = failureOf([&] { store.purge(filter); });
    ASSERT_TRUE(failure) << "the purge answered success";
    EXPECT_NE(failure->find("tmp-b"), std::string::npos) << *failure;
    EXPECT_EQ(failure->find("tmp-a"), std::string::npos) << *failure;
    EXPECT_FALSE(fs::exists(folder.path() / "tmp-a.json"));
    EXPECT_FALSE(fs::exists(folder.path() / "tmp-c.json"));
}

}  // namespace
}  // namespace velto::removal_failure_tests
