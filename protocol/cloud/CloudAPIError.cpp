#include "protocol/cloud/CloudAPIError.hpp"

#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// The first twelve characters (not bytes) of a digest text, or all of it.
std::string leading12(const std::string& text) { return UnicodeText::characterPrefix(text, 12); }

}  // namespace

CloudAPIError::CloudAPIError(Kind kind, const std::string& description, long status, std::string detail)
    : Error("CloudAPI", static_cast<std::int64_t>(kind), description),
      kind_(kind),
      status_(status),
      detail_(std::move(detail)) {}

CloudAPIError CloudAPIError::http(long status, const std::string& message) {
    return CloudAPIError(Kind::http, "Cloud error (" + std::to_string(status) + "): " + message, status, message);
}

CloudAPIError CloudAPIError::network(const std::string& message) {
    return CloudAPIError(Kind::network, message, 0, message);
}

CloudAPIError CloudAPIError::checksumMismatch(const std::string& expected, const std::string& actual) {
    // The owner reads the digest that arrived first, then the one expected.
    return CloudAPIError(Kind::checksumMismatch, "Download corrompido: SHA256 " + leading12(actual) +
                                                     "\u2026 \u2260 " + leading12(expected) +
                                                     "\u2026. Instala\u00e7\u00e3o abortada.");
}

CloudAPIError CloudAPIError::notConfigured() {
    return CloudAPIError(Kind::notConfigured, "Cloud server URL is not configured.");
}

CloudAPIError CloudAPIError::notSignedIn() { return CloudAPIError(Kind::notSignedIn, "Sign in to Velto Cloud first."); }

CloudAPIError CloudAPIError::insecureURL() {
    return CloudAPIError(Kind::insecureURL, "Cloud API must use HTTPS (except localhost for development).");
}

CloudAPIError CloudAPIError::decoding() { return CloudAPIError(Kind::decoding, "Unexpected cloud response."); }

}  // namespace velto
