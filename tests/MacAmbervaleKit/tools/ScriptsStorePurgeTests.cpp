#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Filter = ScriptsStore::PurgeFilter;

class ScriptsStorePurgeTests : public ::testing::Test {
protected:
    // Scripts saved one second apart, oldest first.
    void add(const std::string& id, const std::string& name, bool agentEnabled = false) {
        store.save(AmbervaleMacScript{id, name, "p-" + id, "/bin/true", {}, std::nullopt, agentEnabled, {}, Date{}},
                   std::nullopt);
        clock.advance(1s);
    }

    std::string refusal(const Filter& filter) {
        try {
            store.purge(filter);
            return "no refusal";
        } catch (const ScriptsStore::PurgeError& error) {
            return error.message();
        }
    }

    test::LogCapture log;
    test::TempDir dir;
    ManualClock clock;
    ScriptsStore store{dir.path(), clock};
};

TEST_F(ScriptsStorePurgeTests, NoFilterOnAnEmptyStoreIsAnEmptyResult) {
    for (bool dry : {false, true}) {
        Filter filter;
        filter.dryRun = dry;
        ScriptsStore::PurgeResult expected;
        expected.dryRun = dry;
        EXPECT_EQ(store.purge(filter), expected);
    }
}

TEST_F(ScriptsStorePurgeTests, RefusalsNameTheMatchCountAndDeleteNothing) {
    add("s1", "abc", true);
    add("s2", "abd", true);
    add("s3", "xyz", true);
    add("s4", "ab", false);
    struct Case {
        Filter filter;
        std::string text;
    };
    auto with = [](auto set) {
        Filter f;
        set(f);
        return f;
    };
    const std::vector<Case> table = {
        {with([](Filter& f) { f.agentEnabled = true; }),
         "scripts.purge needs a filter: pass namePrefix, nameContains or idPrefix (3 scripts match an empty filter "
         "and none were deleted)"},
        {with([](Filter& f) { f.namePrefix = " "; }),
         "scripts.purge needs a filter: pass namePrefix, nameContains or idPrefix (4 scripts match an empty filter "
         "and none were deleted)"},
        {with([](Filter& f) { f.namePrefix = "a"; }), "scripts.purge filter is too short (min 2 characters, 3 "
                                                      "scripts match)"},
        {with([](Filter& f) { f.namePrefix = "q"; }), "scripts.purge filter is too short (min 2 characters, 0 "
                                                      "scripts match)"},
        {with([](Filter& f) {
             f.namePrefix = "ab";
             f.nameContains = "x";
         }),
         "scripts.purge filter is too short (min 2 characters, 0 scripts match)"},
        {with([](Filter& f) { f.idPrefix = "s"; }), "scripts.purge filter is too short (min 2 characters, 4 "
                                                    "scripts match)"},
    };
    for (const auto& c : table) EXPECT_EQ(refusal(c.filter), c.text);
    EXPECT_EQ(store.list().size(), 4u);
    EXPECT_FALSE(log.contains("scripts.purge deleted="));
}

TEST_F(ScriptsStorePurgeTests, TextFiltersAreTrimmedLowerCasedAndContainsReachesTheIdOnlyWithMatchID) {
    add("x-TMP-1", "build");
    add("abc", "ABX-1");
    Filter contains;
    contains.nameContains = "tmp";
    contains.dryRun = true;
    EXPECT_EQ(store.purge(contains).matched, 0);
    contains.matchID = true;
    EXPECT_EQ(store.purge(contains).matched, 1);
    Filter prefix;
    prefix.namePrefix = "  AB ";
    prefix.dryRun = true;
    EXPECT_EQ(store.purge(prefix).candidates.at(0).id, "abc");
}

TEST_F(ScriptsStorePurgeTests, ADryRunListsTheCandidatesTheRealRunThenDeletes) {
    add("k1", "keep");
    add("t1", "tmp-1");
    add("t2", "tmp-2");
    Filter filter;
    filter.namePrefix = "tmp";
    filter.dryRun = true;
    const auto dry = store.purge(filter);
    EXPECT_EQ(dry.deleted, 0);
    EXPECT_TRUE(dry.deletedIDs.empty());
    EXPECT_EQ(dry.outsideFilterAfter, 1);
    EXPECT_EQ(store.list().size(), 3u);
    EXPECT_FALSE(log.contains("scripts.purge deleted="));

    filter.dryRun = false;
    const auto real = store.purge(filter);
    EXPECT_EQ(real.candidates, dry.candidates);
    EXPECT_EQ(real.deletedIDs, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(real.candidates.at(0),
              (ScriptsStore::PurgeCandidate{"t1", "tmp-1", "p-t1", ManualClock::defaultStartDate() + 1s}));
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_TRUE(log.contains("[scripts] scripts.purge deleted=2 matched=2 outside=1 namePrefix=tmp nameContains=- "
                             "idPrefix=-\n"));
}

TEST_F(ScriptsStorePurgeTests, BatchesAreBoundedOldestFirstAndCountWhatLiesOutsideTheFilter) {
    for (int i = 0; i < 100; ++i) {
        if (i % 4 == 0) add("m" + std::to_string(i), "match-" + std::to_string(i));
        else add("o" + std::to_string(i), "other-" + std::to_string(i));
    }
    Filter filter;
    filter.namePrefix = "match";
    filter.maxDeletes = 10;
    const auto result = store.purge(filter);
    EXPECT_EQ(result.matched, 25);
    EXPECT_EQ(result.deleted, 10);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.outsideFilterBefore, 75);
    EXPECT_EQ(result.outsideFilterAfter, 75);
    EXPECT_EQ(result.deletedIDs.front(), "m0");
    EXPECT_EQ(result.deletedIDs.back(), "m36");

    for (std::int64_t limit : {0, -1}) {
        filter.maxDeletes = limit;
        const auto none = store.purge(filter);
        EXPECT_EQ(none.deleted, 0);
        EXPECT_TRUE(none.truncated);
    }
    EXPECT_TRUE(log.contains("scripts.purge deleted=0 matched=15 outside=75"));
    filter.maxDeletes = 70000;
    const auto rest = store.purge(filter);
    EXPECT_EQ(rest.deleted, 15);
    EXPECT_FALSE(rest.truncated);
    EXPECT_EQ(store.list().size(), 75u);
}

TEST_F(ScriptsStorePurgeTests, WithoutALimitABatchIs5000AndTheRestGoesInTheNextCall) {
    // Written straight into the folder, as a client's leftovers would be.
    for (int i = 0; i < 6000; ++i) {
        test::writeFile(dir / ("b" + std::to_string(i) + ".json"),
                        R"({"id": "b)" + std::to_string(i) + R"(", "name": "build-)" + std::to_string(i) +
                            R"(", "purpose": "", "path": "/bin/true", "arguments": [], "agentEnabled": false,
                            "updatedAt": "2026-01-01T00:00:00Z"})");
    }
    Filter filter;
    filter.namePrefix = "build";
    const auto first = store.purge(filter);
    EXPECT_EQ(first.deleted, 5000);
    EXPECT_TRUE(first.truncated);
    const auto second = store.purge(filter);
    EXPECT_EQ(second.deleted, 1000);
    EXPECT_FALSE(second.truncated);
    EXPECT_TRUE(store.list().empty());
}

}  // namespace
}  // namespace velto
