#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

bool isUTF8ContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// A character holds at most four bytes, so a cut leaves at most three of it.
constexpr std::size_t kMostCutBytes = 3;

std::size_t utf8LengthClaimedBy(unsigned char lead) {
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

}  // namespace

UTF8Sequence utf8SequenceAt(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) return {1, false};
    std::size_t consumed = 1;
    while (consumed < length && at + consumed < bytes.size()) {
        const auto next = static_cast<unsigned char>(bytes[at + consumed]);
        const unsigned char min = consumed == 1 ? low : 0x80;
        const unsigned char max = consumed == 1 ? high : 0xBF;
        if (next < min || next > max) break;
        ++consumed;
    }
    return {consumed, consumed == length};
}

char32_t utf8CodePoint(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    char32_t codePoint = lead & (0x7F >> sequence.size());
    for (std::size_t i = 1; i < sequence.size(); ++i)
        codePoint = (codePoint << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    return codePoint;
}

void appendUTF8(std::string& out, char32_t codePoint) {
    const auto byte = [&out](char32_t bits) { out += static_cast<char>(bits); };
    const auto continuation = [&](unsigned shift) { byte(0x80 | ((codePoint >> shift) & 0x3F)); };
    if (codePoint < 0x80) {
        byte(codePoint);
    } else if (codePoint < 0x800) {
        byte(0xC0 | (codePoint >> 6));
        continuation(0);
    } else if (codePoint < 0x10000) {
        byte(0xE0 | (codePoint >> 12));
        continuation(6);
        continuation(0);
    } else {
        byte(0xF0 | (codePoint >> 18));
        continuation(12);
        continuation(6);
        continuation(0);
    }
}

std::string_view withoutCutCharacterAtEnd(std::string_view bytes) {
    for (std::size_t back = 1; back <= kMostCutBytes + 1 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if (isUTF8ContinuationByte(byte)) continue;
        return utf8LengthClaimedBy(byte) > back ? bytes.substr(0, bytes.size() - back) : bytes;
    }
    return bytes;
}

std::string_view withoutCutCharacterAtStart(std::string_view bytes) {
    std::size_t skip = 0;
    const auto cutAt = [&bytes](std::size_t at) { return isUTF8ContinuationByte(static_cast<unsigned char>(bytes[at])); };
    while (skip < kMostCutBytes && skip < bytes.size() && cutAt(skip)) ++skip;
    return bytes.substr(skip);
}

std::string repairedUTF8(std::string_view bytes) {
    static constexpr const char* kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const UTF8Sequence sequence = utf8SequenceAt(bytes, i);
        if (sequence.valid) text.append(bytes.substr(i, sequence.length));
        else text += kReplacement;
        i += sequence.length;
    }
    return text;
}

}  // namespace velto
