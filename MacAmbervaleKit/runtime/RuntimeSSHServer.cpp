#include "MacAmbervaleKit/runtime/RuntimeSSHServer.hpp"

#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/ssh/AmbervaleSSHServer.hpp"

namespace velto {

RuntimeSSHServer::RuntimeSSHServer(const std::filesystem::path& root, int port, const std::string& pin,
                                   std::string listenHost)
    : server_(std::make_unique<AmbervaleSSHServer>(root, port, pin, TeamIsolationController::sharedPointer())) {
    server_->setListenHost(std::move(listenHost));
}

RuntimeSSHServer::~RuntimeSSHServer() = default;

void RuntimeSSHServer::setProjectsRoot(const std::filesystem::path& root) { server_->setProjectsRoot(root); }
void RuntimeSSHServer::setListenPort(int port) { server_->setListenPort(port); }
std::string RuntimeSSHServer::password() const { return server_->password(); }
void RuntimeSSHServer::setPassword(const std::string& pin) { server_->setPassword(pin); }
void RuntimeSSHServer::rotatePIN() { server_->rotatePIN(); }
bool RuntimeSSHServer::verifyPIN(const std::string& candidate) const { return server_->verifyPIN(candidate); }
void RuntimeSSHServer::setOnAuthSuccess(std::function<void(std::uint64_t login)> callback) {
    server_->setOnAuthSuccess(std::move(callback));
}
void RuntimeSSHServer::setOnLoginEnded(std::function<void(std::uint64_t login)> callback) {
    server_->setOnLoginEnded(std::move(callback));
}
void RuntimeSSHServer::setOnUnexpectedClose(std::function<void()> callback) {
    server_->setOnUnexpectedClose(std::move(callback));
}

void RuntimeSSHServer::start() { server_->start(); }

void RuntimeSSHServer::stop() { server_->stop(); }

}  // namespace velto
