#include "MacAmbervaleKit/hostagent/HostAgentJobEvents.hpp"

#include <algorithm>
#include <utility>

namespace velto {

void HostAgentJobEvents::append(std::string_view kind, std::optional<std::string> text,
                                std::optional<std::string> toolName, std::optional<std::string> toolCallId,
                                std::optional<bool> isError) {
    if (size_ % segmentSize == 0) {
        if (segments_.size() == keptSegments) {
            segments_.pop_front();
            dropped_ += segmentSize;
        }
        segments_.emplace_back();
        segments_.back().reserve(segmentSize);
    }
    Stored stored;
    stored.kind = kindNumber(kind);
    stored.hasText = text.has_value();
    stored.isError = isError;
    if (text) stored.text = std::move(*text);
    if (toolName || toolCallId) stored.tool.reset(new ToolNames{std::move(toolName), std::move(toolCallId)});
    segments_.back().push_back(std::move(stored));
    ++size_;
}

std::vector<AmbervaleHostAgentEvent> HostAgentJobEvents::tail(std::size_t first) const {
    std::vector<AmbervaleHostAgentEvent> events;
    if (first >= size_) return events;
    if (first < dropped_) {
        AmbervaleHostAgentEvent marker;
        marker.index = static_cast<std::int64_t>(dropped_ - 1);
        marker.kind = "status";
        marker.text = droppedText(dropped_);
        events.push_back(std::move(marker));
        first = dropped_;
    }
    events.reserve(events.size() + size_ - first);
    for (std::size_t index = first; index < size_; ++index) events.push_back(event(index));
    return events;
}

std::string HostAgentJobEvents::droppedText(std::size_t count) {
    return "(" + std::to_string(count) + " earlier events dropped: a job keeps its latest " +
           std::to_string(keptEvents) + ")";
}

std::uint16_t HostAgentJobEvents::kindNumber(std::string_view kind) {
    const auto found = std::find(kinds_.begin(), kinds_.end(), kind);
    if (found != kinds_.end()) return static_cast<std::uint16_t>(found - kinds_.begin());
    kinds_.emplace_back(kind);
    return static_cast<std::uint16_t>(kinds_.size() - 1);
}

AmbervaleHostAgentEvent HostAgentJobEvents::event(std::size_t index) const {
    const Stored& stored = segments_[(index - dropped_) / segmentSize][index % segmentSize];
    AmbervaleHostAgentEvent event;
    event.index = static_cast<std::int64_t>(index);
    event.kind = kinds_[stored.kind];
    if (stored.hasText) event.text = stored.text;
    if (stored.tool) {
        event.toolName = stored.tool->toolName;
        event.toolCallId = stored.tool->toolCallId;
    }
    event.isError = stored.isError;
    return event;
}

}  // namespace velto
