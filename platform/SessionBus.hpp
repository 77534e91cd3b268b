#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct _GDBusConnection;

namespace velto {

// A private connection to the user's session bus, for the layers that talk
// to desktop services (secrets, notifications). Making one never hangs: a
// missing address, a dead socket or a bus that does not answer in time all
// give nothing and a reason.
class SessionBus {
public:
    // Connects to `address`, or to DBUS_SESSION_BUS_ADDRESS when none is given.
    static std::unique_ptr<SessionBus> connect(const std::optional<std::string>& address,
                                               std::chrono::milliseconds timeout, std::string& problem);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Whether a service of that well-known name runs on the bus or can be
    // started by it; when not, `problem` says why.
    bool offers(const std::string& name, std::chrono::milliseconds timeout, std::string& problem) const;

    _GDBusConnection* connection() const { return connection_; }
    const std::string& address() const { return address_; }

private:
    SessionBus(_GDBusConnection* connection, std::string address);

    _GDBusConnection* connection_;
    std::string address_;
};

}  // namespace velto
