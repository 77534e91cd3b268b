#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/UniqueFd.hpp"

namespace velto {

// A connected socket, or why there is none.
struct TCPConnectOutcome {
    UniqueFd socket;
    // Empty when socket holds a connection.
    std::string failure;

    bool connected() const noexcept { return static_cast<bool>(socket); }
};

// Opens a TCP connection to a host name or address literal within a fixed
// time, so that an unanswered target can never hold its caller longer than
// that. Names are resolved on a helper thread (the resolver itself has no time
// limit); the addresses are then tried Happy-Eyeballs style: a new attempt
// starts whenever the previous one fails or has not answered within
// kAttemptDelay, alternating address families, and the first to connect wins.
//
// The socket it answers is non-blocking and close-on-exec, with TCP_NODELAY
// and SO_REUSEADDR set.
class BoundedTCPConnect {
public:
    static constexpr std::chrono::milliseconds kAttemptDelay{250};

    // Told every attempt's socket before it connects.
    using BeforeConnect = std::function<void(int fd)>;

    static TCPConnectOutcome connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                                     const BeforeConnect& beforeConnect = {});
};

}  // namespace velto
