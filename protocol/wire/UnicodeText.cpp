#include "protocol/wire/UnicodeText.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <vector>

#include "protocol/wire/UTF8Repair.hpp"

namespace velto::UnicodeText {
namespace {

struct Decoded {
    utf8proc_int32_t codePoint;  // -1 for an invalid byte
    std::size_t length;          // bytes consumed, at least 1
};

Decoded decodeAt(std::string_view text, std::size_t pos) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) return {-1, 1};
    return {cp, static_cast<std::size_t>(n)};
}

// Byte offsets where each character begins, plus text.size() at the end;
// with `enough`, the walk stops at the start of character enough + 1, so a
// prefix of a long text costs only its own length.
std::vector<std::size_t> characterBoundaries(std::string_view text, std::size_t enough = SIZE_MAX) {
    std::vector<std::size_t> bounds;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decodeAt(text, pos);
        if (previous < 0 || d.codePoint < 0 || utf8proc_grapheme_break_stateful(previous, d.codePoint, &state)) {
            bounds.push_back(pos);
            // One start past the last wanted character shows the text goes on.
            if (bounds.size() - 1 > enough) return bounds;
        }
        if (d.codePoint < 0) state = 0;
        previous = d.codePoint;
        pos += d.length;
    }
    bounds.push_back(text.size());
    return bounds;
}

constexpr utf8proc_int32_t kCapitalIWithDotAbove = 0x0130;

}  // namespace

std::size_t characterCount(std::string_view text) { return characterBoundaries(text).size() - 1; }

std::string characterPrefix(std::string_view text, std::size_t n) {
    // Every character, an invalid byte included, takes at least one byte:
    // a text no longer than n bytes has no more than n characters. Short
    // ids on every request's log line take this way.
    if (text.size() <= n) return std::string(text);
    auto bounds = characterBoundaries(text, n);
    if (n + 1 >= bounds.size()) return std::string(text);
    return std::string(text.substr(0, bounds[n]));
}

std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decodeAt(text, pos);
        if (d.codePoint < 0) {
            out.push_back(text[pos]);
        } else if (d.codePoint == kCapitalIWithDotAbove) {
            // The one unconditional full lower-case mapping that is longer than
            // the simple one utf8proc gives: "i" and a combining dot above.
            out.append("i\u0307");
        } else {
            appendUTF8(out, static_cast<char32_t>(utf8proc_tolower(d.codePoint)));
        }
        pos += d.length;
    }
    return out;
}

bool isWhitespaceOrNewline(char32_t cp) {
    if (cp == 0x09 || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029) return true;
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) { return lowercased(a) == lowercased(b); }

std::string trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        Decoded d = decodeAt(text, begin);
        if (d.codePoint < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(d.codePoint))) break;
        begin += d.length;
    }
    // Walk forward remembering where the trailing run of white space starts.
    std::size_t lastKept = begin;
    for (std::size_t pos = begin; pos < end;) {
        Decoded d = decodeAt(text, pos);
        pos += d.length;
        if (d.codePoint < 0 || !isWhitespaceOrNewline(static_cast<char32_t>(d.codePoint))) lastKept = pos;
    }
    return std::string(text.substr(begin, lastKept - begin));
}

}  // namespace velto::UnicodeText
