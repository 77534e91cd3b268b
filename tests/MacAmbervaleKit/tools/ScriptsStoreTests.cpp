#include "MacAmbervaleKit/tools/ScriptsStore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/StableScriptId.hpp"
#include "platform/AppFolders.hpp"
#include "protocol/wire/Error.hpp"
#include "support/LogCapture.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

AmbervaleMacScript script(const std::string& id, const std::string& name, std::optional<bool> ephemeral = {}) {
    return AmbervaleMacScript{id, name, "", "/bin/true", {}, std::nullopt, false, ephemeral, Date{}};
}

std::vector<std::string> ids(const std::vector<AmbervaleMacScript>& scripts) {
    std::vector<std::string> out;
    for (const auto& s : scripts) out.push_back(s.id);
    return out;
}

std::size_t count(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

class ScriptsStoreTests : public ::testing::Test {
protected:
    // Saves in order, one second apart, so the newest is unambiguous.
    void saveAll(const std::vector<AmbervaleMacScript>& scripts) {
        for (const auto& s : scripts) {
            store.save(s, std::nullopt);
            clock.advance(1s);
        }
    }

    int errorCode(const AmbervaleMacScript& s, const std::optional<std::filesystem::path>& root) {
        try {
            store.save(s, root);
            return 0;
        } catch (const Error& error) {
            lastMessage = error.message();
            return static_cast<int>(error.code());
        }
    }

    test::LogCapture log;
    test::TempDir dir;
    ManualClock clock;
    ScriptsStore store{dir.path(), clock};
    std::string lastMessage;
};

TEST_F(ScriptsStoreTests, NameIsCheckedBeforePathAndBothMustBeNonBlank) {
    auto blankBoth = script("a", "   ");
    blankBoth.path = " ";
    EXPECT_EQ(errorCode(blankBoth, std::nullopt), 1);
    EXPECT_EQ(lastMessage, "Script name is required");
    auto blankPath = script("a", "Deploy");
    blankPath.path = "\t\n";
    EXPECT_EQ(errorCode(blankPath, std::nullopt), 2);
    EXPECT_EQ(lastMessage, "Script path is required");
    EXPECT_TRUE(store.list().empty());
}

TEST_F(ScriptsStoreTests, NamePurposeAndPathAreTrimmedButTheWorkingDirectoryIsStoredAsGiven) {
    auto s = script("a", "  Deploy \n");
    s.purpose = " x ";
    s.path = "  ~/bin/deploy.sh ";
    s.workingDirectory = "  /tmp  ";
    clock.advance(1700ms);
    const auto saved = store.save(s, std::nullopt);
    EXPECT_EQ(saved.name, "Deploy");
    EXPECT_EQ(saved.purpose, "x");
    EXPECT_EQ(saved.path, "~/bin/deploy.sh");
    EXPECT_EQ(saved.workingDirectory, "  /tmp  ");
    EXPECT_EQ(saved.updatedAt, ManualClock::defaultStartDate() + 1s);
    EXPECT_EQ(store.list(), std::vector<AmbervaleMacScript>{saved});
}

TEST_F(ScriptsStoreTests, OnlyASaveWithAProjectsRootIsJailChecked) {
    test::ScratchDir projects;
    auto outside = script("a", "Outside");
    outside.path = "/etc/hosts";
    EXPECT_EQ(errorCode(outside, std::nullopt), 0);
    EXPECT_EQ(errorCode(outside, projects.path()), 40);
    EXPECT_TRUE(lastMessage.starts_with("Script path is outside the jail: Path escapes jail: '/etc/hosts'"))
        << lastMessage;

    auto inside = script("b", "Inside");
    inside.path = "tool.sh";
    inside.workingDirectory = "/etc";
    EXPECT_EQ(errorCode(inside, projects.path()), 41);
    EXPECT_TRUE(lastMessage.starts_with("Script workingDirectory is outside the jail: Path escapes jail: '/etc'"))
        << lastMessage;
    inside.workingDirectory = "   ";
    EXPECT_EQ(errorCode(inside, projects.path()), 0);
    EXPECT_EQ(store.load("b").value().path, "tool.sh");
}

TEST_F(ScriptsStoreTests, SavingAnIdAgainReplacesItWithANoEarlierDate) {
    const auto first = store.save(script("a", "One"), std::nullopt);
    clock.advance(300ms);
    const auto second = store.save(script("a", "Two"), std::nullopt);
    EXPECT_GE(second.updatedAt, first.updatedAt);
    EXPECT_EQ(store.list(), std::vector<AmbervaleMacScript>{second});
}

TEST_F(ScriptsStoreTests, The201stEphemeralSaveOfANamespaceEvictsItsOldestWithOneLogLine) {
    saveAll({script("lasting", "ci-old"), script("adhoc", "adhoc", true), script("other", "CI-1", true)});
    std::vector<AmbervaleMacScript> batch;
    for (int i = 1; i <= 201; ++i) batch.push_back(script("ci" + std::to_string(i), "ci-" + std::to_string(i), true));
    saveAll(batch);
    const auto listed = ids(store.list());
    EXPECT_EQ(listed.size(), 203u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "ci1"), 0);
    for (const char* kept : {"ci2", "ci201", "lasting", "adhoc", "other"}) {
        EXPECT_EQ(std::count(listed.begin(), listed.end(), kept), 1) << kept;
    }
    const std::string text = log.text();
    EXPECT_EQ(count(text, "scripts.save ephemeral cap"), 1u);
    EXPECT_NE(text.find("[scripts] scripts.save ephemeral cap (200) evicted id=ci1 name=ci-1 namespace=ci\n"),
              std::string::npos);
}

TEST_F(ScriptsStoreTests, EphemeralNamespacesAreTheTextBeforeTheLastDashCaseIncluded) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
        {"ci-build-42", "ci-build"}, {" CI-1 ", "CI"}, {"ci-2", "ci"}, {"adhoc", std::nullopt},
        {"-lead", std::nullopt},     {"a-", "a"},
    };
    for (const auto& [name, expected] : table) EXPECT_EQ(ScriptsStore::ephemeralNamespace(name), expected) << name;
}

TEST_F(ScriptsStoreTests, TheCrowdedWarningIsLoggedOncePerNewHighestCount) {
    const std::string line = "[scripts] scripts store has ";
    const std::vector<std::pair<std::size_t, std::size_t>> table = {{1999, 0}, {2000, 1}, {2000, 1}, {2001, 2},
                                                                    {1500, 2}, {2001, 2}};
    for (const auto& [scripts, lines] : table) {
        store.warnIfCrowded(scripts);
        EXPECT_EQ(count(log.text(), line), lines) << scripts;
    }
    EXPECT_NE(log.text().find("scripts store has 2001 registered scripts (>= 2000). Each client call that creates "
                              "a new script instead of reusing a stable id grows this and slows scripts.list for "
                              "every client. Clean up with scripts.purge (namePrefix/nameContains/idPrefix + "
                              "maxDeletes).\n"),
              std::string::npos);
    EXPECT_EQ(store.crowdedWarnedCount(), 2001u);
}

TEST_F(ScriptsStoreTests, FindReadsTheDocumentByKeyThenTheNewestNameOrIdWithoutCase) {
    saveAll({script("x1", "deploy"), script("x2", "DEPLOY"), script("deploy-id", "Other")});
    EXPECT_EQ(store.find("  x1 ").value().id, "x1");
    EXPECT_EQ(store.find(" Deploy ").value().id, "x2");
    EXPECT_EQ(store.find("DEPLOY-ID").value().id, "deploy-id");
    EXPECT_FALSE(store.find("   ").has_value());
    EXPECT_FALSE(store.find("nothing").has_value());
    test::writeFile(dir / "broken.json", "{");
    saveAll({script("z", "broken")});
    EXPECT_EQ(store.find("broken").value().id, "z");
}

TEST_F(ScriptsStoreTests, ListFilteredMatchesNameOrIdPrefixAndKeepsTheNewestUpToALimit) {
    std::vector<AmbervaleMacScript> batch{script("dep-1", "Zed"), script("s2", "deploy-site"), script("s3", "other")};
    for (int i = 0; i < 6; ++i) batch.push_back(script("n" + std::to_string(i), "n" + std::to_string(i)));
    saveAll(batch);
    EXPECT_EQ(ids(store.listFiltered(" DEP ", std::nullopt)), (std::vector<std::string>{"s2", "dep-1"}));
    EXPECT_EQ(store.listFiltered("  ", 0).size(), 9u);
    EXPECT_EQ(store.listFiltered(std::nullopt, -3).size(), 9u);
    EXPECT_EQ(ids(store.listFiltered(std::nullopt, 5)), (std::vector<std::string>{"n5", "n4", "n3", "n2", "n1"}));
    EXPECT_EQ(store.listFiltered(std::nullopt, 9).size(), 9u);
}

TEST(StableScriptId, IsTheSHA256OfTheCommandsPartsCutToEightBytes) {
    const std::string home = AppFolders::homeFolder().string();
    EXPECT_EQ(stableScriptId("abc", {}, std::nullopt), "c-0616290e0a450010");
    EXPECT_EQ(stableScriptId("~/x", {"a"}, "/w"), stableScriptId(home + "/x", {"a"}, "/w"));
    EXPECT_NE(stableScriptId("/x", {"a", "b"}, std::nullopt), stableScriptId("/x", {"a"}, "b"));
    EXPECT_EQ(stableScriptId("/x", {}, std::nullopt).size(), 18u);
}

}  // namespace
}  // namespace velto
