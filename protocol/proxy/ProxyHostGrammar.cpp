#include "protocol/proxy/ProxyHostGrammar.hpp"

#include <cctype>
#include <charconv>

namespace velto::ProxyHostGrammar {
namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> smallNumber(std::string_view digits, int maximum) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    for (char c : digits)
        if (!isDigit(c)) return std::nullopt;
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > maximum) return std::nullopt;
    return value;
}

bool isLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!isAlnum(c) && c != '-') return false;
    return true;
}

bool isDNSName(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (!isLabel(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// One to four dotted decimal octets, each 0…255 without a sign.
std::optional<int> octetCount(std::string_view text) {
    int count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (piece.size() > 3 || !smallNumber(piece, 255)) return std::nullopt;
        if (++count > 4) return std::nullopt;
        if (dot == std::string_view::npos) return count;
        start = dot + 1;
    }
}

bool isCIDR(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    const auto address = text.substr(0, slash);
    const auto bits = text.substr(slash + 1);
    if (bits.size() > 3) return false;
    if (isIPv6(address)) return smallNumber(bits, 128).has_value();
    const auto octets = octetCount(address);
    return octets && smallNumber(bits, 32).has_value();
}

// RFC 3986 unreserved, sub-delims, ":", "@", "/", "?", "%" (with two hex digits).
bool isURLTail(std::string_view text) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?#";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isAlnum(c) && allowed.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

bool isIPv4(std::string_view text) { return octetCount(text) == 4; }

bool isIPv6(std::string_view text) {
    if (text.size() < 2 || text.size() > 45) return false;
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        i = 2;
        if (i == text.size()) return true;
    } else if (text.front() == ':') {
        return false;
    }
    while (i < text.size()) {
        std::size_t end = text.find(':', i);
        const auto group = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
            // An embedded IPv4 address takes the last two groups.
            if (!isIPv4(group)) return false;
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4) return false;
        for (char c : group)
            if (!isHex(c)) return false;
        ++groups;
        if (end == std::string_view::npos) break;
        if (end + 1 < text.size() && text[end + 1] == ':') {
            if (compressed) return false;
            compressed = true;
            end += 1;
            if (end + 1 == text.size()) break;
        } else if (end + 1 == text.size()) {
            return false;
        }
        i = end + 1;
    }
    return compressed ? groups < 8 : groups == 8;
}

bool isHost(std::string_view text) { return isIPv4(text) || isIPv6(text) || isDNSName(text); }

bool isBypassEntry(std::string_view text) {
    if (text.substr(0, 2) == "*.") return isDNSName(text.substr(2));
    if (text.find('/') != std::string_view::npos) return isCIDR(text);
    return isHost(text);
}

std::optional<URLParts> parseURL(std::string_view text) {
    URLParts parts;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parts.scheme = std::string(text.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(parts.scheme.front()))) return std::nullopt;
    for (char c : parts.scheme)
        if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    auto rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authorityEnd);
    const auto tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    if (!isURLTail(tail)) return std::nullopt;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        if (!isURLTail(authority.substr(0, at))) return std::nullopt;
        parts.hasCredentials = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto literal = authority.substr(1, close - 1);
        if (!isIPv6(literal)) return std::nullopt;
        parts.host = std::string(literal);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const std::size_t portColon = authority.find(':');
        const auto host = authority.substr(0, portColon);
        if (!host.empty() && !isIPv4(host) && !isDNSName(host)) return std::nullopt;
        parts.host = std::string(host);
        if (portColon != std::string_view::npos) {
            portText = authority.substr(portColon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        const auto port = smallNumber(portText, 65535);
        if (!port || *port == 0) return std::nullopt;
        parts.port = *port;
    }
    return parts;
}

}  // namespace velto::ProxyHostGrammar
