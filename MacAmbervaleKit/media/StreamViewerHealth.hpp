#pragma once

#include <cstdint>
#include <map>

namespace velto {

class IMediaViewerConnection;

// Frames each viewer was delivered and how often it reported falling
// behind, keyed by the viewer's connection.
struct StreamViewerHealth {
    using Key = const IMediaViewerConnection*;

    std::map<Key, std::int64_t> deliveredInWindow;
    std::map<Key, std::int64_t> lastDelivered;
    std::map<Key, std::int64_t> slowReports;

    void recordDelivered(Key viewer);
    // A viewer's own count of the frames it showed in the last second,
    // against what it was delivered in the last window. Only a viewer that
    // was sent a fair share of the tier's rate can be judged slow.
    void recordReport(Key viewer, std::int64_t targetFPS, double reportedFPS);
    // Some viewer reported falling behind more than twice in a row.
    bool hasSlowViewer() const;
    void forget(Key viewer);
};

}  // namespace velto
