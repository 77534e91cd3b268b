#include "app/ui/AmbervaleViewHelpers.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace velto {
namespace {

struct CodePoint {
    utf8proc_int32_t value;  // -1 for a byte that is not valid UTF-8
    std::size_t offset;
    std::size_t length;
};

std::vector<CodePoint> decode(std::string_view text) {
    std::vector<CodePoint> points;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t value = -1;
        const auto used = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &value);
        // A broken sequence counts as one ordinary byte, never as a blank.
        const std::size_t length = used > 0 ? static_cast<std::size_t>(used) : 1;
        points.push_back({used > 0 ? value : -1, at, length});
        at += length;
    }
    return points;
}

bool isBlankCharacter(utf8proc_int32_t c) {
    return c == '\t' || (c >= 0 && utf8proc_category(c) == UTF8PROC_CATEGORY_ZS);
}

bool isLineBreak(utf8proc_int32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <class Trimmed>
std::string_view trim(std::string_view text, Trimmed trimmed) {
    const auto points = decode(text);
    std::size_t first = 0;
    while (first < points.size() && trimmed(points[first].value)) ++first;
    std::size_t last = points.size();
    while (last > first && trimmed(points[last - 1].value)) --last;
    if (first == last) return {};
    const std::size_t begin = points[first].offset;
    const std::size_t end = points[last - 1].offset + points[last - 1].length;
    return text.substr(begin, end - begin);
}

std::string_view trimBlanks(std::string_view text) { return trim(text, isBlankCharacter); }

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (const auto& point : decode(text)) {
        const utf8proc_int32_t current = point.value >= 0 ? point.value : 0xFFFD;
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, current, &state)) ++count;
        previous = current;
    }
    return count;
}

}  // namespace

std::map<std::string, std::string> parseEnvLines(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trimBlanks(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = trimBlanks(line.substr(0, equals));
        if (name.empty()) continue;
        values[std::string(name)] = std::string(line.substr(equals + 1));
    }
    return values;
}

bool emailLooksValid(const std::string& text) {
    const std::string_view trimmed = trim(text, [](utf8proc_int32_t c) { return isBlankCharacter(c) || isLineBreak(c); });
    return trimmed.find('@') != std::string_view::npos && trimmed.find('.') != std::string_view::npos &&
           graphemeCount(trimmed) > 4;
}

}  // namespace velto
