#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace velto {

// The SSH server as the runtime drives it. Belongs to the main actor, except
// the callbacks, which the server calls from its own threads.
class IRuntimeSSHServer {
public:
    virtual ~IRuntimeSSHServer() = default;

    virtual void setProjectsRoot(const std::filesystem::path& root) = 0;
    virtual void setListenPort(int port) = 0;

    // The pairing PIN that a password login must match.
    virtual std::string password() const = 0;
    virtual void setPassword(const std::string& pin) = 0;
    // Makes a new random 6-digit PIN the password.
    virtual void rotatePIN() = 0;
    // Constant-time comparison with the password; false while it is empty.
    virtual bool verifyPIN(const std::string& candidate) const = 0;

    // After every successful login, with a number that names the login; and
    // once the connection that carried it has ended, with the same number.
    virtual void setOnAuthSuccess(std::function<void(std::uint64_t login)> callback) = 0;
    virtual void setOnLoginEnded(std::function<void(std::uint64_t login)> callback) = 0;
    // When the listener closes while the server should run.
    virtual void setOnUnexpectedClose(std::function<void()> callback) = 0;

    // Binds the listen port and serves; throws velto::Error when it cannot.
    virtual void start() = 0;
    // Closes the listener; may throw, which the runtime ignores.
    virtual void stop() = 0;
};

}  // namespace velto
