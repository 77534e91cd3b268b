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
};

}  // namespace velto
