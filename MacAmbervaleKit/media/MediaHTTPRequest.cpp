#include "MacAmbervaleKit/media/MediaHTTPRequest.hpp"

#include <vector>

#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

std::string_view trimmedBlanksAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string lowercasedHeaderName(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string uppercasedASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::vector<std::string_view> linesOf(std::string_view head) {
    std::vector<std::string_view> lines;
    for (;;) {
        const auto end = head.find("\r\n");
        lines.push_back(head.substr(0, end));
        if (end == std::string_view::npos) return lines;
        head.remove_prefix(end + 2);
    }
}

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const auto end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        at = end;
    }
    return words;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// None when a "%" is not followed by two hex digits or the bytes are not
// UTF-8: the value is then passed on as sent.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> MediaHTTPRequest::header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

std::optional<MediaHTTPRequest> parseRequest(std::string_view head) {
    const auto lines = linesOf(head);
    const auto words = wordsOf(lines.front());
    if (words.size() < 2) return std::nullopt;
    MediaHTTPRequest request;
    request.method = uppercasedASCII(words[0]);
    const std::string_view target = words[1];
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        request.headers[lowercasedHeaderName(trimmedBlanksAndTabs(lines[i].substr(0, colon)))] =
            std::string(trimmedBlanksAndTabs(lines[i].substr(colon + 1)));
    }
    return request;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    const std::string wanted = lowercasedHeaderName(name);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        if (lowercasedHeaderName(piece.substr(0, equals)) != wanted) continue;
        if (equals == std::string_view::npos) return std::string();
        const std::string_view value = piece.substr(equals + 1);
        if (auto decoded = percentDecoded(value)) return decoded;
        return std::string(value);
    }
    return std::nullopt;
}

bool holdsControlCharacter(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

std::string escapedForLog(std::string_view value) { return LogLineText::clientText(value); }

}  // namespace velto
