#include "protocol/cloud/CloudBaseURL.hpp"

#include <algorithm>
#include <cctype>

namespace velto::CloudBaseURL {
namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isSchemeText(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

// The host of "scheme://[user@]host[:port][/...]", without brackets for IPv6;
// none when the authority is malformed.
std::optional<std::string> hostOf(std::string_view rest) {
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
        return std::nullopt;
    }
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    return std::string(host);
}

}  // namespace

std::optional<std::string> normalized(std::string_view text) {
    std::string_view candidate = trimmed(text);
    if (!candidate.empty() && candidate.back() == '/') candidate.remove_suffix(1);
    const auto separator = candidate.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string scheme = lowered(candidate.substr(0, separator));
    if (!isSchemeText(scheme)) return std::nullopt;
    const auto host = hostOf(candidate.substr(separator + 3));
    if (!host) return std::nullopt;
    if (scheme == "https") return std::string(candidate);
    const std::string lowerHost = lowered(*host);
    if (scheme == "http" && (lowerHost == "127.0.0.1" || lowerHost == "localhost" || lowerHost == "::1")) {
        return std::string(candidate);
    }
    return std::nullopt;
}

}  // namespace velto::CloudBaseURL
