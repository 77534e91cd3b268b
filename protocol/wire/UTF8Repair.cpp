#include "protocol/wire/UTF8Repair.hpp"

namespace velto {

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
