#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/AmbervaleHostAgentEvent.hpp"

namespace velto {

// The numbered events of one job. A streamed answer adds one event per
// fragment, hundreds of thousands of them, so they are kept compactly and in
// fixed-size segments: an append never moves an earlier event (one regrowing
// array copied them all onto freshly faulted pages and briefly held both
// copies), a stored event is about a quarter of the wire record, and event i
// is still found in constant time for a poll's tail. An event's index is its
// position. Not locked: the job locks.
//
// A job keeps at most keptEvents of them: beyond that the oldest segment is
// dropped whole, and a poll that asks for dropped events gets one "status"
// event in their place, at the last dropped index, that says how many.
class HostAgentJobEvents {
public:
    static constexpr std::size_t segmentSize = 2048;
    static constexpr std::size_t keptSegments = 32;
    static constexpr std::size_t keptEvents = segmentSize * keptSegments;

    // Events appended so far, dropped ones included: the next index.
    std::size_t size() const { return size_; }
    // Events dropped from the front.
    std::size_t dropped() const { return dropped_; }
    void append(std::string_view kind, std::optional<std::string> text, std::optional<std::string> toolName,
                std::optional<std::string> toolCallId, std::optional<bool> isError);
    // The events from `first` on (none when first is at or past the end),
    // led by the marker when some of them were dropped.
    std::vector<AmbervaleHostAgentEvent> tail(std::size_t first) const;
    // The text of the marker that stands for `count` dropped events.
    static std::string droppedText(std::size_t count);

private:
    // Only tool events name a tool, so their names live apart.
    struct ToolNames {
        std::optional<std::string> toolName;
        std::optional<std::string> toolCallId;
    };
    struct Stored {
        std::string text;
        std::uint16_t kind = 0;  // position in kinds_
        bool hasText = false;
        std::optional<bool> isError;
        std::unique_ptr<ToolNames> tool;
    };

    std::uint16_t kindNumber(std::string_view kind);
    AmbervaleHostAgentEvent event(std::size_t index) const;

    // The few distinct kinds a job uses, each stored once.
    std::vector<std::string> kinds_;
    std::deque<std::vector<Stored>> segments_;
    std::size_t size_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace velto
