#include "MacAmbervaleKit/core/LogLineText.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::LogLineText {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isPrintableASCII(char c) { return c >= 0x20 && c < 0x7f; }

void appendHex(std::string& out, unsigned value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xf];
}

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    appendHex(out, byte, 2);
}

void appendASCII(std::string& out, char c) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (isPrintableASCII(c)) out += c;
    else appendByteEscape(out, static_cast<unsigned char>(c));
}

// Line breaks to text widgets and splitters, controls to terminals, and
// format characters (bidi embeddings, overrides and isolates, marks,
// zero-width characters): these reorder or hide the text around them, so a
// client's text could make a line read as something else.
bool isEscapedCodePoint(char32_t codePoint) {
    if ((codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029) return true;
    return utf8proc_category(static_cast<utf8proc_int32_t>(codePoint)) == UTF8PROC_CATEGORY_CF;
}

void appendMultiByte(std::string& out, std::string_view sequence, bool valid) {
    if (!valid) {
        for (const char byte : sequence) appendByteEscape(out, static_cast<unsigned char>(byte));
        return;
    }
    const char32_t codePoint = utf8CodePoint(sequence);
    if (!isEscapedCodePoint(codePoint)) {
        out += sequence;
        return;
    }
    if (codePoint <= 0xffff) {
        out += "\\u";
        appendHex(out, static_cast<unsigned>(codePoint), 4);
    } else {
        out += "\\U";
        appendHex(out, static_cast<unsigned>(codePoint), 8);
    }
}

// The escaped form of the character (or stray byte) at `at`; how many bytes
// of the text it took.
std::size_t appendEscapedAt(std::string& out, std::string_view text, std::size_t at) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
        appendASCII(out, text[at]);
        return 1;
    }
    const UTF8Sequence sequence = utf8SequenceAt(text, at);
    appendMultiByte(out, text.substr(at, sequence.length), sequence.valid);
    return sequence.length;
}

}  // namespace

std::string escaped(std::string_view text) {
    // Nearly every line is plain ASCII: copy it without a second look.
    if (std::all_of(text.begin(), text.end(), isPrintableASCII)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) at += appendEscapedAt(out, text, at);
    return out;
}

// Only as much of the text is read as the bound keeps: the rest of a long
// one costs nothing but its length.
std::string clientText(std::string_view text, std::size_t maxBytes) {
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 24);
    std::string piece;
    for (std::size_t at = 0; at < text.size();) {
        piece.clear();
        const std::size_t taken = appendEscapedAt(piece, text, at);
        if (out.size() + piece.size() > maxBytes) {
            return out + "\xE2\x80\xA6(" + std::to_string(text.size()) + " bytes)";
        }
        out += piece;
        at += taken;
    }
    return out;
}

std::string shortID(std::string_view id) { return UnicodeText::characterPrefix(id, 8); }

}  // namespace velto::LogLineText
