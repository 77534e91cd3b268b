#include "MacAmbervaleKit/core/RefusalLogThrottle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLogThrottleTest, OneLinePerPeerPerIntervalAndTheNextSaysHowManyWentUnlogged) {
    ManualClock clock;
    RefusalLogThrottle throttle(clock, 1s);
    std::vector<std::string> lines;
    auto write = [&](const std::string& line) { lines.push_back(line); };
    for (int i = 0; i < 40000; ++i) throttle.log("10.0.0.9", "refused tap", write);
    throttle.log("10.0.0.10", "refused key", write);
    clock.advance(999ms);
    throttle.log("10.0.0.9", "refused tap", write);
    clock.advance(1ms);
    throttle.log("10.0.0.9", "refused text", write);
    clock.advance(1s);
    throttle.log("10.0.0.9", "refused tap", write);
    EXPECT_EQ(lines, (std::vector<std::string>{"refused tap", "refused key", "refused text (+40000 not logged)",
                                               "refused tap"}));
}

TEST(RefusalLogThrottleTest, ManyAddressesAtOnceShareOneLinePerIntervalBeyondThoseRemembered) {
    ManualClock clock;
    RefusalLogThrottle throttle(clock, 1s);
    std::size_t written = 0;
    auto write = [&](const std::string&) { ++written; };
    const std::size_t peers = RefusalLogThrottle::kRememberedPeers + 5000;
    for (std::size_t i = 0; i < peers; ++i) throttle.log("peer-" + std::to_string(i), "refused", write);
    EXPECT_EQ(written, RefusalLogThrottle::kRememberedPeers + 1);
    clock.advance(1s);
    written = 0;
    throttle.log("peer-new", "refused", write);
    EXPECT_EQ(written, 1u);
}

}  // namespace
}  // namespace velto
