#pragma once

#include <memory>
#include <string>

#include "MacAmbervaleKit/runtime/IRuntimeAgentServer.hpp"

namespace velto {

class AmbervaleAgentServer;
class AmbervaleInputService;
class AmbervaleMediaService;
class ITeamIsolation;
class IUserDefaults;
class MainActor;
class SimulatorIndigoHID;
struct AmbervaleWorkerCapacity;

// The host's agent server and the listeners beside it, as the runtime
// drives them: the agent port, the media port with its loopback HTTP bridge
// (the media service), and the input port (the input channel). Each part
// owns its own listener; this wires them to each other and starts and
// stops them together, in the order the host has always used: the agent
// listener, the media listener, the bridge, the input channel, capture.
// The agent server reaches the media service to serve the stream and
// simulator methods, never the other way round. Main actor.
class RuntimeAgentServer final : public IRuntimeAgentServer {
public:
    // The media bridge reads its allowed origins from `defaults` afresh at
    // every request, so edits made while the host runs count at once.
    // isolation: the team isolation controller the agent gates and the input
    // channel's tickets answer to; none means the host's own.
    RuntimeAgentServer(MainActor& actor, const std::filesystem::path& root, int port, std::string listenHost,
                       std::shared_ptr<const IUserDefaults> defaults = nullptr,
                       std::shared_ptr<ITeamIsolation> isolation = nullptr);
    ~RuntimeAgentServer() override;

    void setProjectsRoot(const std::filesystem::path& root) override;
    void setPort(std::uint16_t port) override;
    void setMediaPort(std::uint16_t port) override;
    void setMediaHTTPPort(std::uint16_t port) override;
    void setInputPort(std::uint16_t port) override;
    void setSSHPort(std::uint16_t port) override;
    void setPresenceStore(AmbervaleClientPresenceStore* store) override;
    void setVerifyPairingPIN(VerifyPIN verify) override;
    void setOnCapturePermissionChange(CapturePermissionChange callback) override;
    void setOnUnexpectedStop(std::function<void()> callback) override;
    // Stops any previous run, then binds the agent listener, the media
    // listener, the media HTTP bridge and the input channel and starts
    // capture. Throws an Error when the agent or the media listener cannot
    // bind (the runtime then reports it and calls stop); a failing bridge or
    // input channel is only logged.
    void start() override;
    // Closes every listener and agent connection, leaves presence and ends
    // capture.
    void stop() override;

    // The simulator HID layer the input channel and the capture engines
    // inject through: XTest on each device's own display unless another is
    // set. Engines that exist take it at once; the input channel at its
    // next start.
    void setSimulatorHID(std::shared_ptr<SimulatorIndigoHID> hid);
    // Simulator input of this host: XTest on each device's own display, its
    // lines in the host's log.
    static std::shared_ptr<SimulatorIndigoHID> hostSimulatorHID();

    AmbervaleAgentServer& server() { return *server_; }
    AmbervaleMediaService& media() { return *media_; }
    AmbervaleInputService& input() { return *input_; }

    // This host's ports, capture sessions and simulators, as the input
    // port's "inputInfo" and the bridge report them.
    static AmbervaleWorkerCapacity workerCapacity(const AmbervaleAgentServer& server,
                                                  const AmbervaleMediaService& media,
                                                  const AmbervaleInputService& input);

private:
    void startMedia();
    void startInputChannel();

    // Declared in the order they are made; the agent server, which holds
    // the other two, ends first.
    std::shared_ptr<AmbervaleInputService> input_;
    std::shared_ptr<AmbervaleMediaService> media_;
    std::shared_ptr<AmbervaleAgentServer> server_;
};

}  // namespace velto
