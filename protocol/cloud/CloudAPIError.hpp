#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/Error.hpp"

namespace velto {

// A failure of the cloud API client. Its message is the text the owner
// sees, so it never carries a token, a password or a code.
class CloudAPIError : public Error {
public:
    enum class Kind : std::int64_t { http = 1, network, checksumMismatch, notConfigured, notSignedIn, insecureURL, decoding };

    // "Cloud error (<status>): <message>": the service answered outside 2xx.
    static CloudAPIError http(long status, const std::string& message);
    // The transport failed; the message is its description.
    static CloudAPIError network(const std::string& message);
    // A downloaded archive's SHA-256 is not the one announced.
    static CloudAPIError checksumMismatch(const std::string& expected, const std::string& actual);
    static CloudAPIError notConfigured();
    static CloudAPIError notSignedIn();
    static CloudAPIError insecureURL();
    static CloudAPIError decoding();

    Kind kind() const noexcept { return kind_; }
    // The HTTP status of an `http` error, else 0.
    long status() const noexcept { return status_; }
    // The payload text: the server's message of `http`, the description of
    // `network`; empty for the other cases.
    const std::string& detail() const noexcept { return detail_; }

private:
    CloudAPIError(Kind kind, const std::string& description, long status = 0, std::string detail = {});

    Kind kind_;
    long status_;
    std::string detail_;
};

}  // namespace velto
