#include "MacAmbervaleKit/tools/JSONDirectoryFiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/TestSupport.hpp"

namespace velto {
namespace {

struct LoopCase {
    std::size_t count;
    std::size_t grain;
};

class ForEachIndexTests : public ::testing::TestWithParam<LoopCase> {};

// Every index exactly once, including the last partial run of a grain.
TEST_P(ForEachIndexTests, CallsTheBodyOnceForEveryIndex) {
    const auto [count, grain] = GetParam();
    auto calls = std::make_unique<std::atomic<int>[]>(count + 1);
    for (std::size_t i = 0; i <= count; ++i) calls[i] = 0;
    JSONDirectoryFiles::forEachIndex(count, [&](std::size_t i) { ++calls[std::min(i, count)]; }, grain);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    EXPECT_EQ(calls[count].load(), 0) << "an index past the end";
}

INSTANTIATE_TEST_SUITE_P(Runs, ForEachIndexTests,
                         ::testing::Values(LoopCase{0, 1}, LoopCase{1, 1}, LoopCase{2, 1}, LoopCase{1000, 1},
                                           LoopCase{0, 64}, LoopCase{63, 64}, LoopCase{129, 64}, LoopCase{1000, 64},
                                           LoopCase{5, 0}));

TEST(ForEachIndexTests, FewerThanTwoRunsStayOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    JSONDirectoryFiles::forEachIndex(64, [&](std::size_t) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
    }, 64);
    EXPECT_EQ(elsewhere.load(), 0);
}

// A document set aside keeps its text under a name no save writes; a name in
// use is never replaced, and a document rewritten since it was read stays.
TEST(SetAsideTests, RenamesOnlyTheFileThatWasReadAndNeverReplacesAnother) {
    test::TempDir dir;
    test::writeFile(dir / "x.json", "cut sh");
    test::writeFile(dir / "x.json.corrupt-T", "an earlier copy");
    const auto read = JSONDirectoryFiles::readDocument(dir / "x.json");
    ASSERT_TRUE(read.has_value());
    const auto kept = JSONDirectoryFiles::setAside(dir.path(), "x.json", read->identity, "T");
    EXPECT_EQ(kept.outcome, JSONDirectoryFiles::SetAside::Outcome::kept);
    EXPECT_EQ(kept.keptAs, "x.json.corrupt-T-2");
    EXPECT_EQ(test::readFile(dir / "x.json.corrupt-T"), "an earlier copy");
    EXPECT_EQ(test::readFile(dir / "x.json.corrupt-T-2"), "cut sh");
    EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));

    // A writer replaced the document after the read: the new one stays put.
    test::writeFile(dir / "y.json", "cut sh");
    const auto stale = JSONDirectoryFiles::readDocument(dir / "y.json");
    ASSERT_TRUE(stale.has_value());
    test::writeFile(dir / "y.json.tmp", "{}");
    std::filesystem::rename(dir / "y.json.tmp", dir / "y.json");
    const auto left = JSONDirectoryFiles::setAside(dir.path(), "y.json", stale->identity, "T");
    EXPECT_EQ(left.outcome, JSONDirectoryFiles::SetAside::Outcome::replaced);
    EXPECT_EQ(test::readFile(dir / "y.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir / "y.json.corrupt-T"));
}

}  // namespace
}  // namespace velto
