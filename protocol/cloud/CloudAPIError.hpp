#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/Error.hpp"

namespace velto {

// A failure of the cloud API client; callers show only its message.
class CloudAPIError : public Error {
public:
    enum class Kind : std::int64_t { http = 1, network, checksumMismatch, notConfigured, notSignedIn, insecureURL, decoding };

    CloudAPIError(Kind kind, const std::string& message)
        : Error("CloudAPI", static_cast<std::int64_t>(kind), message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

    static CloudAPIError notSignedIn() { return CloudAPIError(Kind::notSignedIn, "Sign in to Velto Cloud first."); }

private:
    Kind kind_;
};

}  // namespace velto
