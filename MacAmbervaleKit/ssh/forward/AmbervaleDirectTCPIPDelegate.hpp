#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "MacAmbervaleKit/ssh/forward/BoundedTCPConnect.hpp"

namespace velto {

// Answers "direct-tcpip" channel requests (ssh -L, -D, -W): connects from this
// host to the target the client names. Any host and port this host can reach
// is served; the SSH login is the only gate. One instance serves every
// connection of one server start.
class AmbervaleDirectTCPIPDelegate {
public:
    static constexpr std::chrono::milliseconds kConnectTimeout{10'000};

    // What the client asked for. The port is kept as the client sent it,
    // which may be out of range.
    struct Request {
        std::string host;
        long long port = 0;
        std::optional<std::string> user;
    };

    explicit AmbervaleDirectTCPIPDelegate(std::chrono::milliseconds connectTimeout = kConnectTimeout);

    // Logs the request and connects within the time-out. A failure is logged
    // as "direct-tcpip FAIL"; the channel open is then to be refused.
    TCPConnectOutcome connectTarget(const Request& request,
                                    const BoundedTCPConnect::BeforeConnect& beforeConnect = {}) const;
    // The channel was confirmed to the client and the relay runs.
    void reportConnected(const Request& request) const;
    // The channel could not be confirmed after the target was reached.
    void reportFailure(const Request& request, const std::string& description) const;

    std::chrono::milliseconds connectTimeout() const noexcept { return connectTimeout_; }

private:
    std::chrono::milliseconds connectTimeout_;
};

}  // namespace velto
