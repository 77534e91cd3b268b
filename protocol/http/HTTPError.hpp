#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/Error.hpp"

namespace velto {

// A transfer that produced no complete reply: no connection, a TLS failure,
// the idle time-out, or a body longer than the request allowed.
class HTTPError : public Error {
public:
    enum class Kind : std::int64_t { transport = 1, replyTooLarge };

    HTTPError(Kind kind, const std::string& message)
        : Error("HTTP", static_cast<std::int64_t>(kind), message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace velto
