#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"

namespace velto {

RuntimeAgentServer::RuntimeAgentServer(MainActor& actor, const std::filesystem::path& root, int port,
                                       std::string listenHost, std::shared_ptr<const IUserDefaults> defaults)
    : server_(std::make_shared<AmbervaleAgentServer>(actor, root, static_cast<std::uint16_t>(port),
                                                     TeamIsolationController::sharedPointer())) {
    server_->listenHost = std::move(listenHost);
    if (defaults) server_->setUserDefaults(std::move(defaults));
}

RuntimeAgentServer::~RuntimeAgentServer() = default;

void RuntimeAgentServer::setProjectsRoot(const std::filesystem::path& root) { server_->projectsRoot = root; }
void RuntimeAgentServer::setPort(std::uint16_t port) { server_->port = port; }
void RuntimeAgentServer::setMediaPort(std::uint16_t port) { server_->mediaPort = port; }
void RuntimeAgentServer::setMediaHTTPPort(std::uint16_t port) { server_->mediaHTTPPort = port; }
void RuntimeAgentServer::setInputPort(std::uint16_t port) { server_->inputPort = port; }
void RuntimeAgentServer::setSSHPort(std::uint16_t port) { server_->sshPort = port; }
void RuntimeAgentServer::setPresenceStore(AmbervaleClientPresenceStore* store) { server_->presenceStore = store; }
void RuntimeAgentServer::setVerifyPairingPIN(VerifyPIN verify) { server_->setVerifyPairingPIN(std::move(verify)); }
void RuntimeAgentServer::setOnCapturePermissionChange(CapturePermissionChange callback) {
    server_->onCapturePermissionChange = std::move(callback);
}
void RuntimeAgentServer::setOnUnexpectedStop(std::function<void()> callback) {
    server_->onUnexpectedStop = std::move(callback);
}
void RuntimeAgentServer::start() { server_->start(); }
void RuntimeAgentServer::stop() { server_->stop(); }

}  // namespace velto
