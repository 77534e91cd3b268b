#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"

#include <gtest/gtest.h>

#include "support/FakeSecretStore.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "VeltoMacAmbervale.MCP";

AmbervaleMCPServer storedServer(const std::string& id, const std::string& name = "Files") {
    AmbervaleMCPServer s;
    s.id = id;
    s.name = name;
    s.command = "npx";
    s.args = {"-y", "server"};
    s.enabled = true;
    s.trustLevel = "trusted";
    return s;
}

class HostMCPServerStoreTests : public ::testing::Test {
protected:
    test::TempDir dir;
    ManualClock clock;
    FakeSecretStore secrets;
    HostMCPServerStore store{dir.path(), secrets, clock};

    // S1 "Alpha", s2 "s3" and s3 "Gamma", newest last.
    void saveServersNamedLikeOthersIds() {
        store.save(storedServer("S1", "Alpha"), std::nullopt);
        clock.advance(2s);
        store.save(storedServer("s2", "s3"), std::nullopt);
        clock.advance(2s);
        store.save(storedServer("s3", "Gamma"), std::nullopt);
    }

    std::optional<Error> saveError(const AmbervaleMCPServer& s, const HostMCPServerStore::EnvironmentChanges& changes) {
        try {
            store.save(s, changes);
        } catch (const Error& error) {
            return error;
        }
        return std::nullopt;
    }
};

TEST_F(HostMCPServerStoreTests, SaveTrimsNameAndCommandAndRefusesBlanksWithoutWriting) {
    auto s = storedServer("s1", "  Files  ");
    s.command = " npx\n";
    const auto saved = store.save(s, std::nullopt);
    EXPECT_EQ(saved.name, "Files");
    EXPECT_EQ(saved.command, "npx");

    struct Case {
        std::string name, command;
        std::int64_t code;
        std::string message;
    };
    for (const auto& c : {Case{" \n", "npx", 1, "MCP server name is required"},
                          Case{"Other", "   ", 2, "MCP command is required"}}) {
        auto bad = storedServer("s2", c.name);
        bad.command = c.command;
        const auto error = saveError(bad, {{"TOKEN", "v"}});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "HostMCP");
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->message(), c.message);
    }
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_EQ(secrets.size(), 0u);
}

TEST_F(HostMCPServerStoreTests, ChangesSetUntrimmedValuesRemoveEmptyOnesAndListWhatTheStoreHolds) {
    secrets.write(kService, "s1|OLD", "old");
    secrets.write(kService, "s1|KEEP", "kept");
    secrets.write(kService, "s10|OTHER", "not ours");
    const auto saved = store.save(storedServer("s1"), HostMCPServerStore::EnvironmentChanges{
                                                    {" BASE_URL ", " http://x "}, {"OLD", ""}, {"GONE", std::nullopt},
                                                    {"  ", "skipped"}});
    EXPECT_EQ(secrets.read(kService, "s1|BASE_URL"), " http://x ");
    EXPECT_EQ(secrets.read(kService, "s1|OLD"), std::nullopt);
    EXPECT_EQ(saved.envKeys, (std::vector<std::string>{"BASE_URL", "KEEP"}));
    EXPECT_EQ(store.environment("s1"),
              (std::map<std::string, std::string>{{"BASE_URL", " http://x "}, {"KEEP", "kept"}}));
    // No value reaches the document.
    EXPECT_EQ(test::readFile(dir / "s1.json").find("http://x"), std::string::npos);
}

TEST_F(HostMCPServerStoreTests, SaveWithoutChangesRefreshesTheNamesFromTheSecretStore) {
    store.save(storedServer("s1"), std::nullopt);
    secrets.write(kService, "s1|LATE", "v");
    EXPECT_EQ(store.save(storedServer("s1"), std::nullopt).envKeys, std::vector<std::string>{"LATE"});
}

TEST_F(HostMCPServerStoreTests, BadNamesAndIdsAreRefusedBeforeAnySecretIsWritten) {
    for (const std::string name : {"A|B", "1ABC", "WITH SPACE", "X=Y", "NAME\u00e9"}) {
        const auto error = saveError(storedServer("s1"), {{"GOOD", "v"}, {name, "v"}});
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->domain(), "HostMCP");
        EXPECT_EQ(error->code(), 5);
    }
    const auto badId = saveError(storedServer("a|b"), {{"GOOD", "v"}});
    ASSERT_TRUE(badId);
    EXPECT_EQ(badId->domain(), "HostTools");
    EXPECT_EQ(secrets.size(), 0u);
}

TEST_F(HostMCPServerStoreTests, AFailedWriteIsCode3ForAnExistingItemAnd4ForANewOneAndLeavesNoDocument) {
    secrets.write(kService, "s1|OLD", "old");
    secrets.setFailsWrites(true);
    const auto update = saveError(storedServer("s1"), {{"OLD", "new"}});
    ASSERT_TRUE(update);
    EXPECT_EQ(update->code(), 3);
    EXPECT_EQ(update->message().rfind("Keychain update failed (", 0), 0u);
    const auto add = saveError(storedServer("s1"), {{"NEW", "v"}});
    ASSERT_TRUE(add);
    EXPECT_EQ(add->code(), 4);
    EXPECT_EQ(add->message().rfind("Keychain add failed (", 0), 0u);
    EXPECT_EQ(add->message().find("v)"), std::string::npos);
    EXPECT_TRUE(store.list().empty());
}

TEST_F(HostMCPServerStoreTests, FindByTrimmedIdThenByNameOrIdWithoutCase) {
    saveServersNamedLikeOthersIds();
    EXPECT_EQ(store.find("  S1 ")->name, "Alpha");
    EXPECT_EQ(store.find("ALPHA")->id, "S1");
    // "s3" names the file of s3 directly.
    EXPECT_EQ(store.find("s3")->id, "s3");
    // "S3" has no file: s3 (newest) comes first in the list and matches by id
    // before s2 matches by name.
    EXPECT_EQ(store.find("S3")->id, "s3");
    EXPECT_FALSE(store.find("  "));
    EXPECT_FALSE(store.find("nothing"));
}

TEST_F(HostMCPServerStoreTests, FindCachedAnswersLikeFindFromAFreshListWithoutReadingTheDisk) {
    saveServersNamedLikeOthersIds();
    // Nothing read since the saves: nothing in memory to answer from.
    EXPECT_FALSE(store.findCached("s3"));
    store.list();
    for (const char* key : {"  S1 ", "ALPHA", "s3", "S3", "  ", "nothing"}) {
        const auto cached = store.findCached(key);
        const auto found = store.find(key);
        ASSERT_EQ(cached.has_value(), found.has_value()) << key;
        if (found) {
            EXPECT_EQ(cached->id, found->id) << key;
        }
    }
    // A document gone behind the store's back is still answered within the
    // second, and not after it.
    std::filesystem::remove(dir / "s3.json");
    clock.advance(900ms);
    EXPECT_EQ(store.findCached("Gamma")->id, "s3");
    clock.advance(200ms);
    EXPECT_FALSE(store.findCached("Gamma"));
}

TEST_F(HostMCPServerStoreTests, RemoveTakesTheSecretsAndDocumentAndToleratesUnknownIds) {
    store.save(storedServer("s1"), HostMCPServerStore::EnvironmentChanges{{"TOKEN", "t"}});
    secrets.write(kService, "s10|TOKEN", "other");
    store.remove("s1");
    store.remove("never-saved");
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(secrets.accounts(kService), std::vector<std::string>{"s10|TOKEN"});
}

}  // namespace
}  // namespace velto
