#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velto {

// Tells the owner of an SSH server when a login begins and when the
// connection that carries it ends, so that whoever counts the clients
// online can let each one go again. Each login gets a number of its own,
// which both calls carry. Callbacks may be set at any time and are called
// on the connection's thread; thread-safe.
class SSHLoginEvents {
public:
    using Callback = std::function<void(std::uint64_t login)>;

    void setOnLogin(Callback callback);
    void setOnLoginEnded(Callback callback);

    // A login succeeded: answers its number after telling the owner.
    std::uint64_t loginBegan();
    // The connection of that login has ended.
    void loginEnded(std::uint64_t login);

private:
    Callback callback(const Callback& member) const;

    mutable std::mutex lock_;
    Callback onLogin_;
    Callback onLoginEnded_;
    std::atomic<std::uint64_t> lastLogin_{0};
};

}  // namespace velto
