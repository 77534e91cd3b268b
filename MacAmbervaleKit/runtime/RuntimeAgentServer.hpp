#pragma once

#include <memory>
#include <string>

#include "MacAmbervaleKit/runtime/IRuntimeAgentServer.hpp"

namespace velto {

class AmbervaleAgentServer;
class IUserDefaults;
class MainActor;

// The host's agent server behind the runtime's view of it.
class RuntimeAgentServer final : public IRuntimeAgentServer {
public:
    // The media bridge reads its allowed origins from `defaults` afresh at
    // every request, so edits made while the host runs count at once.
    RuntimeAgentServer(MainActor& actor, const std::filesystem::path& root, int port, std::string listenHost,
                       std::shared_ptr<const IUserDefaults> defaults = nullptr);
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
    void start() override;
    void stop() override;

    AmbervaleAgentServer& server() { return *server_; }

private:
    std::shared_ptr<AmbervaleAgentServer> server_;
};

}  // namespace velto
