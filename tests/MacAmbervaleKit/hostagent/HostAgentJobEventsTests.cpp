#include <gtest/gtest.h>

#include "MacAmbervaleKit/hostagent/HostAgentJobEvents.hpp"

namespace velto::test {
namespace {

TEST(HostAgentJobEventsTests, TailsAcrossSegmentBoundariesHoldEveryLaterEventInOrder) {
    constexpr std::size_t segment = HostAgentJobEvents::segmentSize;
    constexpr std::size_t count = 2 * segment + 5;
    HostAgentJobEvents events;
    for (std::size_t i = 0; i < count; ++i) {
        events.append("assistant_delta", std::to_string(i), std::nullopt, std::nullopt, std::nullopt);
    }
    ASSERT_EQ(events.size(), count);
    for (const std::size_t first : {std::size_t{0}, std::size_t{1}, segment - 1, segment, segment + 1, 2 * segment,
                                    count - 1, count, count + 7}) {
        const auto tail = events.tail(first);
        ASSERT_EQ(tail.size(), first < count ? count - first : 0) << "from " << first;
        for (std::size_t i = 0; i < tail.size(); ++i) {
            ASSERT_EQ(tail[i].index, static_cast<std::int64_t>(first + i)) << "from " << first;
            ASSERT_EQ(tail[i].text, std::to_string(first + i)) << "from " << first;
        }
    }
}

// A streamed answer without end cannot grow a job without bound: past the
// kept count the oldest segment goes, and a poll from before it gets one
// marker that counts what went, at the last dropped index.
TEST(HostAgentJobEventsTests, BeyondTheKeptCountTheOldestGoAndAMarkerCountsThem) {
    constexpr std::size_t segment = HostAgentJobEvents::segmentSize;
    constexpr std::size_t count = HostAgentJobEvents::keptEvents + segment + 3;
    HostAgentJobEvents events;
    for (std::size_t i = 0; i < count; ++i) {
        events.append("assistant_delta", std::to_string(i), std::nullopt, std::nullopt, std::nullopt);
    }
    EXPECT_EQ(events.size(), count);
    const std::size_t dropped = 2 * segment;
    EXPECT_EQ(events.dropped(), dropped);
    EXPECT_LE(count - events.dropped(), HostAgentJobEvents::keptEvents);

    for (const std::size_t first : {std::size_t{0}, dropped - 1}) {
        const auto tail = events.tail(first);
        ASSERT_EQ(tail.size(), count - dropped + 1) << "from " << first;
        EXPECT_EQ(tail[0], (AmbervaleHostAgentEvent{static_cast<std::int64_t>(dropped - 1), "status",
                                                    HostAgentJobEvents::droppedText(dropped), std::nullopt,
                                                    std::nullopt, std::nullopt}));
        EXPECT_NE(tail[0].text->find("4096 earlier events dropped"), std::string::npos) << *tail[0].text;
        EXPECT_EQ(tail[1].index, static_cast<std::int64_t>(dropped));
        EXPECT_EQ(tail[1].text, std::to_string(dropped));
        EXPECT_EQ(tail.back().text, std::to_string(count - 1));
    }
    const auto kept = events.tail(dropped + 5);
    ASSERT_EQ(kept.size(), count - dropped - 5);
    EXPECT_EQ(kept[0].index, static_cast<std::int64_t>(dropped + 5));
    EXPECT_EQ(kept[0].text, std::to_string(dropped + 5));
}

TEST(HostAgentJobEventsTests, GivesBackEveryFieldAsAppended) {
    using Text = std::optional<std::string>;
    const std::vector<AmbervaleHostAgentEvent> appended{
        {0, "status", "Running", std::nullopt, std::nullopt, std::nullopt},
        {1, "tool_start", "read_file", "read_file", "c1", std::nullopt},
        {2, "tool_result", "", "read_file", "c1", false},
        {3, "tool_result", std::nullopt, std::nullopt, "c2", true},
        {4, "status", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {5, "", Text(std::string(100, 'x')), "", std::nullopt, std::nullopt},
    };
    HostAgentJobEvents events;
    for (const auto& e : appended) events.append(e.kind, e.text, e.toolName, e.toolCallId, e.isError);
    EXPECT_EQ(events.tail(0), appended);
    EXPECT_EQ(events.tail(3), std::vector(appended.begin() + 3, appended.end()));
}

TEST(HostAgentJobEventsTests, AnEmptyListHasNoTail) {
    const HostAgentJobEvents events;
    EXPECT_EQ(events.size(), 0u);
    EXPECT_TRUE(events.tail(0).empty());
}

}  // namespace
}  // namespace velto::test
