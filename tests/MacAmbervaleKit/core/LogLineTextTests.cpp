#include <gtest/gtest.h>

#include <string>

#include "MacAmbervaleKit/core/LogLineText.hpp"

namespace velto {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

bool validUTF8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xe  ? 3
                                   : (lead >> 3) == 0x1e ? 4
                                                         : 0;
        if (length == 0 || at + length > text.size()) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return false;
        }
        at += length;
    }
    return true;
}

TEST(LogLineText, ClientTextIsCutToItsBoundWithItsFullLengthNoted) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t bound;
        std::string expected;
    };
    const std::string a256 = repeated("a", 256);
    const Case cases[] = {
        {"empty", "", 256, ""},
        {"short", "velto", 256, "velto"},
        {"exactly at the bound", a256, 256, a256},
        {"one byte over", a256 + "b", 256, a256 + kEllipsis + "(257 bytes)"},
        {"a 250 KB user name", repeated("u", 250000), 256, repeated("u", 256) + kEllipsis + "(250000 bytes)"},
        {"blanks after a team name", "u_abc" + repeated(" ", 250000), 16,
         "u_abc" + repeated(" ", 11) + kEllipsis + "(250005 bytes)"},
        // "é" is two bytes: the 256th byte would split the 128th of them.
        {"two-byte characters not split", "a" + repeated("\xC3\xA9", 200), 256,
         "a" + repeated("\xC3\xA9", 127) + kEllipsis + "(401 bytes)"},
        {"four-byte characters not split", repeated("\xF0\x9F\x98\x80", 3), 10,
         repeated("\xF0\x9F\x98\x80", 2) + kEllipsis + "(12 bytes)"},
        {"three-byte characters exactly at the bound", repeated("\xE6\x97\xA5", 4), 12,
         repeated("\xE6\x97\xA5", 4)},
        // Controls are escaped first, and an escape is never split.
        {"controls escaped within the bound", "a\nb\tc\x1b", 16, "a\\nb\\tc\\x1b"},
        {"an escape not split", "abcdefgh\x01zz", 10, "abcdefgh" + kEllipsis + "(11 bytes)"},
        {"a forged line stays on one", "x\r\n2026-01-01T00:00:00Z [auth] SSH auth OK", 12,
         "x\\r\\n2026-01" + kEllipsis + "(42 bytes)"},
        {"format characters escaped", "user=\u202elive", 64, "user=\\u202elive"},
        {"bytes that are no UTF-8", "bad\xff\xc0", 64, "bad\\xff\\xc0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string cut = LogLineText::clientText(c.text, c.bound);
        EXPECT_EQ(cut, c.expected);
        const std::size_t kept = cut.find(kEllipsis) == std::string::npos ? cut.size() : cut.find(kEllipsis);
        EXPECT_LE(kept, c.bound);
        EXPECT_TRUE(validUTF8(cut));
        EXPECT_EQ(cut.find('\n'), std::string::npos);
        EXPECT_EQ(LogLineText::escaped(cut), cut) << "the logger's own escaping leaves it as it is";
    }
}

TEST(LogLineText, ClientTextKeepsTheDefaultBoundOfTheLog) {
    const std::string name(250000, 'n');
    const std::string cut = LogLineText::clientText(name);
    EXPECT_EQ(cut, std::string(LogLineText::kClientTextBytes, 'n') + kEllipsis + "(250000 bytes)");
    EXPECT_EQ(LogLineText::clientText("velto"), "velto");
}

}  // namespace
}  // namespace velto
