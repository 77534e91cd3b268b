#include "protocol/relay/RelayURL.hpp"

#include <cctype>

namespace velto {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool plainHostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::optional<RelayURL> RelayURL::parse(std::string_view text) {
    RelayURL url;
    if (startsWithNoCase(text, "wss://")) {
        url.secure = true;
        text.remove_prefix(6);
    } else if (startsWithNoCase(text, "ws://")) {
        text.remove_prefix(5);
    } else {
        return std::nullopt;
    }
    if (text.find('#') != std::string_view::npos) return std::nullopt;
    std::size_t authorityEnd = text.find_first_of("/?");
    std::string_view authority = text.substr(0, authorityEnd);
    std::string_view rest = authorityEnd == std::string_view::npos ? std::string_view{} : text.substr(authorityEnd);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view portText;
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        url.host.assign(authority.substr(1, close - 1));
        for (char c : url.host) {
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        }
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        std::size_t colon = authority.find(':');
        url.host.assign(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
        if (url.host.empty()) return std::nullopt;
        for (char c : url.host) {
            if (!plainHostCharacter(c)) return std::nullopt;
        }
    }
    if (!portText.empty()) {
        auto port = parsePort(portText);
        if (!port) return std::nullopt;
        url.port = *port;
    } else {
        url.port = url.secure ? 443 : 80;
    }
    for (char c : rest) {
        // A request target is sent verbatim in the HTTP request line.
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
    }
    if (rest.empty()) {
        url.target = "/";
    } else if (rest.front() == '?') {
        url.target = "/" + std::string(rest);
    } else {
        url.target.assign(rest);
    }
    return url;
}

}  // namespace velto
