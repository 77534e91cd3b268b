#include "MacAmbervaleKit/ssh/auth/AuthorizedKeys.hpp"

#include <utf8proc.h>

#include <fstream>
#include <iterator>
#include <string>

#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::AuthorizedKeys {
namespace {

// Line feed, vertical tab, form feed, carriage return, U+0085, U+2028, U+2029.
bool isLineBreak(utf8proc_int32_t codePoint) {
    return (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 || codePoint == 0x2028 ||
           codePoint == 0x2029;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        utf8proc_int32_t codePoint = -1;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                       static_cast<utf8proc_ssize_t>(text.size() - pos), &codePoint);
        std::size_t step = length > 0 ? static_cast<std::size_t>(length) : 1;
        if (length > 0 && isLineBreak(codePoint)) {
            if (pos > start) lines.push_back(text.substr(start, pos - start));
            start = pos + step;
        }
        pos += step;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::vector<std::string_view> blankSeparatedFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        std::size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > pos) fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

std::optional<SSHPublicKey> parseLine(std::string_view rawLine) {
    const std::string line = UnicodeText::trimmed(rawLine);
    if (line.empty() || line.front() == '#') return std::nullopt;
    auto fields = blankSeparatedFields(line);
    if (fields.size() < 2) return std::nullopt;
    return SSHPublicKey::fromOpenSSH(fields[0], fields[1]);
}

}  // namespace

std::vector<SSHPublicKey> parse(std::string_view text) {
    std::vector<SSHPublicKey> keys;
    for (auto line : splitLines(text)) {
        if (auto key = parseLine(line)) keys.push_back(std::move(*key));
    }
    return keys;
}

std::optional<std::vector<SSHPublicKey>> read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad() || !isValidUTF8(text)) return std::nullopt;
    return parse(text);
}

}  // namespace velto::AuthorizedKeys
