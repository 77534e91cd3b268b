#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.hpp"

namespace velto {

// Answers "tcpip-forward" and "cancel-tcpip-forward" (ssh -R): listeners on
// 127.0.0.1 that clients ask for. One instance is shared by the connections
// of one server start; each listener belongs to the connection that asked for
// it: only that connection can cancel it, it closes when that connection
// ends, and a connection may hold at most kMaxListenersPerConnection.
//
// The owning connection polls and accepts on its listeners itself, so the
// forwarded-tcpip channels are opened on that connection's thread. Only the
// owner ever closes a listener, which keeps the descriptors it polls valid.
class AmbervaleRemotePortForwardDelegate {
public:
    using OwnerID = std::uint64_t;

    static constexpr std::size_t kMaxListenersPerConnection = 16;

    // One open listener as its owner sees it. requestedHost is the bind
    // address as the client sent it; the client expects it back in the
    // forwarded-tcpip channels of this listener.
    struct Listener {
        int socket = -1;
        std::uint16_t port = 0;
        std::string requestedHost;
    };

    enum class StopOutcome {
        stopped,   // the owner's listener is closed
        notOpen,   // nothing listens under that key: nothing to do
        notOwner,  // another connection's listener: left open
    };

    AmbervaleRemotePortForwardDelegate() = default;
    AmbervaleRemotePortForwardDelegate(const AmbervaleRemotePortForwardDelegate&) = delete;
    AmbervaleRemotePortForwardDelegate& operator=(const AmbervaleRemotePortForwardDelegate&) = delete;

    // A number no other connection of this process gets.
    static OwnerID newOwner();
    // "127.0.0.1:<port>", the key of every listener.
    static std::string key(std::uint16_t port);

    // Opens a listener on 127.0.0.1 for a loopback host ("", "127.0.0.1",
    // "localhost", "::1"); a port below 1 lets the system choose. Answers the
    // bound port, or nothing when the request is refused (logged).
    std::optional<std::uint16_t> startListening(const std::string& host, long long port, OwnerID owner);
    StopOutcome stopListening(const std::string& host, long long port, OwnerID owner);
    // Closes every listener of a connection that ends.
    void stopAll(OwnerID owner);

    std::vector<Listener> listeners(OwnerID owner) const;
    std::size_t listenerCount(OwnerID owner) const;

private:
    struct Entry {
        OwnerID owner = 0;
        UniqueFd socket;
        std::uint16_t port = 0;
        std::string requestedHost;
    };

    mutable std::mutex lock_;
    std::map<std::string, Entry> servers_;
};

}  // namespace velto
