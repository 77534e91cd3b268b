#include "protocol/cloud/VeltoCloudClient.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>

#include "protocol/cloud/SHA256Digest.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/wire/Base64.hpp"
#include "protocol/wire/UnicodeText.hpp"

#ifndef VELTO_CLOUD_API_ORIGIN
#error "VELTO_CLOUD_API_ORIGIN names the built-in cloud API origin"
#endif

namespace velto {
namespace {

// Whether a byte at either end of a text leaves it as it is when trimmed:
// printable ASCII other than a blank (any other blank starts with a byte
// above 0x7F).
bool keptWhenTrimmed(char end) { return end > ' ' && end < 0x7F; }

// Blanks and line breaks trimmed, then at most one trailing "/" removed.
std::string trimmedBase(std::string_view text) {
    std::string base = !text.empty() && keptWhenTrimmed(text.front()) && keptWhenTrimmed(text.back())
                           ? std::string(text)
                           : UnicodeText::trimmed(text);
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Whether a path (with its query) holds only what a URL's path and query
// may carry as it stands: unreserved and sub-delimiter characters, ":",
// "@", "/", "?" and well-formed percent escapes. Appended to a base that
// parses, such a path gives a URL that parses.
bool isPlainPath(std::string_view path) {
    static constexpr std::string_view kMarks("-._~!$&'()*+,;=:@/?");
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = 0; at < path.size(); ++at) {
        const char c = path[at];
        if (std::isalnum(static_cast<unsigned char>(c)) || kMarks.find(c) != std::string_view::npos) continue;
        if (c == '%' && at + 2 < path.size() && isHex(path[at + 1]) && isHex(path[at + 2])) {
            at += 2;
            continue;
        }
        return false;
    }
    return true;
}

// Whether the base parses as a URL. Every request checks its base, which
// seldom changes: the last base that parsed on this thread is remembered
// and not parsed again.
bool baseParses(const std::string& base) {
    thread_local std::string lastParsed;
    if (!base.empty() && base == lastParsed) return true;
    if (!HTTPURL::parse(base)) return false;
    lastParsed = base;
    return true;
}

bool isSecure(const HTTPURL& url) { return url.scheme == "https" || (url.scheme == "http" && url.isLoopbackHost()); }

std::vector<std::uint8_t> sha256(std::string_view text) {
    std::vector<std::uint8_t> digest(32);
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw Error("Digest", 1, "SHA-256 is unavailable");
    }
    return digest;
}

std::string base64URL(const std::vector<std::uint8_t>& bytes) {
    std::string text = Base64::encode(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '+') out += '-';
        else if (c == '/') out += '_';
        else if (c != '=') out += c;
    }
    return out;
}

}  // namespace

const char* const VeltoCloudClient::defaultBaseURL = VELTO_CLOUD_API_ORIGIN;

std::optional<std::string> VeltoCloudClient::normalizedBaseURL(std::string_view text) {
    std::string candidate = trimmedBase(text);
    const auto url = HTTPURL::parse(candidate);
    if (!url || !isSecure(*url)) return std::nullopt;
    return candidate;
}

void VeltoCloudClient::requireSecureBaseURL(std::string_view text) {
    const auto url = HTTPURL::parse(text);
    if (!url) throw CloudAPIError::notConfigured();
    if (!isSecure(*url)) throw CloudAPIError::insecureURL();
}

std::optional<std::string> VeltoCloudClient::endpointURL(std::string_view base, std::string_view path) {
    std::string joined = trimmedBase(base);
    if (path.empty() || path.front() != '/') joined += '/';
    const bool plain = isPlainPath(path) && baseParses(joined);
    joined += path;
    if (!plain && !HTTPURL::parse(joined)) return std::nullopt;
    return joined;
}

bool VeltoCloudClient::isLoopbackHost(std::string_view url) {
    const auto parsed = HTTPURL::parse(url);
    return parsed && parsed->isLoopbackHost();
}

std::string VeltoCloudClient::pathSegment(std::string_view id) {
    // "." and ".." would be read as steps through the path, not as names.
    if (id == ".") return "%2E";
    if (id == "..") return "%2E%2E";
    return urlQueryValue(id);
}

std::string VeltoCloudClient::deriveMachineID(std::string_view text) {
    const std::string digits = SHA256Digest::hex(text);
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20, 12);
}

std::string VeltoCloudClient::makePKCEVerifier() {
    std::vector<std::uint8_t> bytes(32);
    // A verifier from a failed generator would be guessable: refuse to make one.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw Error("Random", 1, "The secure random generator failed.");
    }
    return base64URL(bytes);
}

std::string VeltoCloudClient::makePKCEChallenge(std::string_view verifier) { return base64URL(sha256(verifier)); }

}  // namespace velto
