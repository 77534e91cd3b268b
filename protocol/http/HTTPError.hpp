#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/Error.hpp"

namespace velto {

// A transfer that produced no complete reply: no connection, a TLS failure,
// the idle time-out, a body longer than the request allowed, or a stop
// request (its message is "Cancelled", the text a cancelled job ends with).
class HTTPError : public Error {
public:
    enum class Kind : std::int64_t { transport = 1, replyTooLarge, cancelled };

    HTTPError(Kind kind, const std::string& message)
        : Error("HTTP", static_cast<std::int64_t>(kind), message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace velto
