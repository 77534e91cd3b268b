#include "MacAmbervaleKit/tools/AutomationsStore.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

AmbervaleAutomation storedAutomation(const std::string& id, std::vector<AmbervaleAutomationStep> steps = {}) {
    return AmbervaleAutomation{id, "Name " + id, std::move(steps), Date{}};
}

class AutomationsStoreTests : public ::testing::Test {
protected:
    test::TempDir dir;
    ManualClock clock;
    AutomationsStore store{dir.path(), clock};
};

TEST_F(AutomationsStoreTests, ASaveIsListedAtOnceEvenWithinTheWindowOfAnEarlierList) {
    store.save(storedAutomation("first"));
    EXPECT_EQ(store.list().size(), 1u);
    clock.advance(1500ms);
    const auto saved = store.save(storedAutomation("second"));
    const auto listed = store.list();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], saved);
}

TEST_F(AutomationsStoreTests, SaveStampsWholeSecondsSoTheReplyEqualsTheNextList) {
    clock.advance(2750ms);
    AmbervaleAutomationStep wait;
    wait.kind = "wait";
    wait.id = "s1";
    wait.milliseconds = 250;
    AmbervaleAutomationStep launch;
    launch.kind = "launchApp";
    launch.id = "s2";
    launch.bundleID = "org.example.app";
    auto sent = storedAutomation("a", {wait, launch});
    sent.updatedAt = Date{} + std::chrono::hours(1);
    const auto saved = store.save(sent);
    EXPECT_EQ(saved.updatedAt, ManualClock::defaultStartDate() + 2s);
    EXPECT_EQ(saved.steps, sent.steps);
    EXPECT_EQ(store.list(), std::vector<AmbervaleAutomation>{saved});
    EXPECT_EQ(store.load("a"), saved);
}

TEST_F(AutomationsStoreTests, ASecondSaveOfAnIdReplacesTheDocument) {
    store.save(storedAutomation("a"));
    auto renamed = storedAutomation("a");
    renamed.name = "Renamed";
    store.save(renamed);
    const auto listed = store.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Renamed");
}

TEST_F(AutomationsStoreTests, LoadSeesAnotherProcessesDocumentAtOnceWhileTheListWaitsForTheWindow) {
    EXPECT_TRUE(store.list().empty());
    test::writeFile(dir / "outside.json",
                    R"({"id": "outside", "name": "o", "steps": [], "updatedAt": "2026-01-01T00:00:00Z"})");
    EXPECT_TRUE(store.load("outside").has_value());
    EXPECT_TRUE(store.list().empty());
    clock.advance(1s);
    EXPECT_EQ(store.list().size(), 1u);
}

TEST_F(AutomationsStoreTests, DeleteOfAnUnknownIdReturnsAndStillDropsTheCache) {
    store.list();
    test::writeFile(dir / "late.json",
                    R"({"id": "late", "name": "l", "steps": [], "updatedAt": "2026-01-01T00:00:00Z"})");
    store.remove("never-saved");
    EXPECT_EQ(store.list().size(), 1u);
    store.remove("late");
    EXPECT_TRUE(store.list().empty());
    EXPECT_FALSE(store.load("late").has_value());
}

TEST_F(AutomationsStoreTests, AWriteFailureIsThrownAndLeavesTheCacheAsItWas) {
    AutomationsStore gone(dir / "removed", clock);
    EXPECT_THROW(gone.save(storedAutomation("a")), Error);
    EXPECT_TRUE(gone.list().empty());
}

}  // namespace
}  // namespace velto
