#pragma once

#include <memory>
#include <string>

#include "MacAmbervaleKit/runtime/IRuntimeSSHServer.hpp"

namespace velto {

class AmbervaleSSHServer;

// The host's SSH server behind the runtime's view of it.
class RuntimeSSHServer final : public IRuntimeSSHServer {
public:
    RuntimeSSHServer(const std::filesystem::path& root, int port, const std::string& pin, std::string listenHost);
    ~RuntimeSSHServer() override;

    void setProjectsRoot(const std::filesystem::path& root) override;
    void setListenPort(int port) override;
    std::string password() const override;
    void setPassword(const std::string& pin) override;
    void rotatePIN() override;
    bool verifyPIN(const std::string& candidate) const override;
    void setOnAuthSuccess(std::function<void(std::uint64_t login)> callback) override;
    void setOnLoginEnded(std::function<void(std::uint64_t login)> callback) override;
    void setOnUnexpectedClose(std::function<void()> callback) override;
    // A port outside 0...65535 cannot be bound and is refused as such.
    void start() override;
    void stop() override;

    AmbervaleSSHServer& server() { return *server_; }

private:
    std::unique_ptr<AmbervaleSSHServer> server_;
};

}  // namespace velto
