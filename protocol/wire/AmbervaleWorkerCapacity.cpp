#include "protocol/wire/AmbervaleWorkerCapacity.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

AmbervaleWorkerCapacity AmbervaleWorkerCapacity::report(std::string name, std::int64_t agentPort,
                                                        std::int64_t mediaPort, std::int64_t inputPort,
                                                        std::int64_t mediaHTTPPort,
                                                        std::vector<AmbervaleMediaSessionInfo> sessions,
                                                        std::int64_t sessionLimit, std::int64_t viewerLimit,
                                                        std::vector<AmbervaleInputDevice> devices) {
    AmbervaleWorkerCapacity capacity;
    capacity.name = std::move(name);
    capacity.agentPort = agentPort;
    capacity.mediaPort = mediaPort;
    capacity.inputPort = inputPort;
    capacity.mediaHTTPPort = mediaHTTPPort;
    capacity.sessions = std::move(sessions);
    capacity.sessionLimit = sessionLimit;
    capacity.viewerLimit = viewerLimit;
    capacity.devices = std::move(devices);
    capacity.deviceCount = static_cast<std::int64_t>(capacity.devices.size());
    for (const auto& device : capacity.devices) {
        if (device.isBooted()) capacity.inputDeviceUDIDs.push_back(device.udid);
    }
    capacity.bootedDeviceCount = static_cast<std::int64_t>(capacity.inputDeviceUDIDs.size());
    return capacity;
}

AmbervaleWorkerCapacity AmbervaleWorkerCapacity::empty(std::string name, std::int64_t inputPort) {
    return report(std::move(name), 0, 0, inputPort, 0, {}, 0, 0, {});
}

Json AmbervaleWorkerCapacity::toJSON() const {
    auto encode = [](const auto& record) { return record.toJSON(); };
    return JSONFieldWriter()
        .string("type", type)
        .string("name", name)
        .integer("agentPort", agentPort)
        .integer("mediaPort", mediaPort)
        .integer("inputPort", inputPort)
        .integer("mediaHTTPPort", mediaHTTPPort)
        .records("sessions", sessions, encode)
        .integer("sessionLimit", sessionLimit)
        .integer("viewerLimit", viewerLimit)
        .records("devices", devices, encode)
        .integer("deviceCount", deviceCount)
        .integer("bootedDeviceCount", bootedDeviceCount)
        .strings("inputDeviceUDIDs", inputDeviceUDIDs)
        .take();
}

AmbervaleWorkerCapacity AmbervaleWorkerCapacity::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleWorkerCapacity");
    AmbervaleWorkerCapacity capacity;
    capacity.type = in.string("type");
    capacity.name = in.string("name");
    capacity.agentPort = in.integer("agentPort");
    capacity.mediaPort = in.integer("mediaPort");
    capacity.inputPort = in.integer("inputPort");
    capacity.mediaHTTPPort = in.integer("mediaHTTPPort");
    capacity.sessions = in.records("sessions", AmbervaleMediaSessionInfo::fromJSON);
    capacity.sessionLimit = in.integer("sessionLimit");
    capacity.viewerLimit = in.integer("viewerLimit");
    capacity.devices = in.records("devices", AmbervaleInputDevice::fromJSON);
    capacity.deviceCount = in.integer("deviceCount");
    capacity.bootedDeviceCount = in.integer("bootedDeviceCount");
    capacity.inputDeviceUDIDs = in.strings("inputDeviceUDIDs");
    return capacity;
}

}  // namespace velto
