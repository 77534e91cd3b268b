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

}  // namespace
}  // namespace velto
