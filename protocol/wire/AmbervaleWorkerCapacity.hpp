#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleInputDevice.hpp"
#include "protocol/wire/AmbervaleMediaSessionInfo.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A host's capacity report: the reply to "inputInfo" on the input channel and
// the capacity view of the loopback media bridge.
struct AmbervaleWorkerCapacity {
    std::string type = "workerCapacity";
    std::string name;
    std::int64_t agentPort = 0;
    std::int64_t mediaPort = 0;
    std::int64_t inputPort = 0;
    std::int64_t mediaHTTPPort = 0;
    std::vector<AmbervaleMediaSessionInfo> sessions;
    std::int64_t sessionLimit = 0;
    std::int64_t viewerLimit = 0;
    std::vector<AmbervaleInputDevice> devices;
    std::int64_t deviceCount = 0;
    std::int64_t bootedDeviceCount = 0;
    std::vector<std::string> inputDeviceUDIDs;

    // A report whose counts and booted list are derived from `devices`, so
    // they cannot disagree with it.
    static AmbervaleWorkerCapacity report(std::string name, std::int64_t agentPort, std::int64_t mediaPort,
                                          std::int64_t inputPort, std::int64_t mediaHTTPPort,
                                          std::vector<AmbervaleMediaSessionInfo> sessions, std::int64_t sessionLimit,
                                          std::int64_t viewerLimit, std::vector<AmbervaleInputDevice> devices);

    // What a host without a capacity source answers: its name and input port,
    // every other number 0 and every list empty.
    static AmbervaleWorkerCapacity empty(std::string name, std::int64_t inputPort);

    bool operator==(const AmbervaleWorkerCapacity&) const = default;

    Json toJSON() const;
    static AmbervaleWorkerCapacity fromJSON(const Json& json);
};

}  // namespace velto
