#include <gtest/gtest.h>

#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UTF8Repair.hpp"

namespace velto {
namespace {

TEST(UTF8Repair, ReplacesEachMaximalInvalidSubsequenceOnce) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii\n", "plain ascii\n"},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"ab\xFF" "cd", "ab" + R + "cd"},
        {"cut \xF0\x9F", "cut " + R},
        {"cut \xF0\x9F" "x", "cut " + R + "x"},
        {"\x82\xAC" "tail", R + R + "tail"},
        {"overlong \xC0\xAF", "overlong " + R + R},
        {"overlong \xE0\x80\xAF", "overlong " + R + R + R},
        {"surrogate \xED\xA0\x80", "surrogate " + R + R + R},
        {"too high \xF4\x90\x80\x80", "too high " + R + R + R + R},
        {"highest \xF4\x8F\xBF\xBF", "highest \xF4\x8F\xBF\xBF"},
        {"\xE2\x82" "\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairedUTF8(c.bytes), c.text) << c.bytes;
        // The validity check and the repair share one rule: exactly the
        // texts the repair leaves alone are valid.
        EXPECT_EQ(isValidUTF8(c.bytes), c.text == c.bytes) << c.bytes;
    }
}

TEST(UTF8Repair, DecodesAndEncodesCodePointsAtEachLengthsEdges) {
    struct Case {
        std::string bytes;
        char32_t codePoint;
    };
    const Case cases[] = {
        {std::string(1, '\0'), 0x0},  {"\x7F", 0x7F},           {"\xC2\x80", 0x80},
        {"\xC3\xA9", 0xE9},           {"\xDF\xBF", 0x7FF},      {"\xE0\xA0\x80", 0x800},
        {"\xE2\x82\xAC", 0x20AC},    {"\xEF\xBF\xBF", 0xFFFF}, {"\xF0\x90\x80\x80", 0x10000},
        {"\xF0\x9F\x98\x80", 0x1F600}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8SequenceAt(c.bytes, 0).length, c.bytes.size()) << c.bytes;
        EXPECT_EQ(utf8CodePoint(c.bytes), c.codePoint) << c.bytes;
        std::string encoded = "x";
        appendUTF8(encoded, c.codePoint);
        EXPECT_EQ(encoded, "x" + c.bytes) << c.bytes;
    }
}

TEST(UTF8Repair, DropsOnlyTheCharacterACutSplit) {
    struct Case {
        std::string bytes;
        std::string withoutEnd;
        std::string withoutStart;
    };
    const Case cases[] = {
        {"", "", ""},
        {"ab", "ab", "ab"},
        {"a\xC3\xA9", "a\xC3\xA9", "a\xC3\xA9"},
        {"a\xC3", "a", "a\xC3"},
        {"a\xE2\x82", "a", "a\xE2\x82"},
        {"a\xF0\x9F\x98", "a", "a\xF0\x9F\x98"},
        {"\x82\xAC" "b", "\x82\xAC" "b", "b"},
        {"\x9F\x98\x80" "b", "\x9F\x98\x80" "b", "b"},
        // At most three bytes of a character can be cut off its start or end.
        {"\x80\x80\x80\x80" "b", "\x80\x80\x80\x80" "b", "\x80" "b"},
        {"a\x80\x80\x80\x80", "a\x80\x80\x80\x80", "a\x80\x80\x80\x80"},
        // Malformed text is left for the caller to judge, except where its
        // last lead byte claims more bytes than follow it.
        {"a\xC0\x80", "a\xC0\x80", "a\xC0\x80"},
        {"a\xE0\x80", "a", "a\xE0\x80"},
        {"a\xFF", "a", "a\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withoutCutCharacterAtEnd(c.bytes), c.withoutEnd) << c.bytes;
        EXPECT_EQ(withoutCutCharacterAtStart(c.bytes), c.withoutStart) << c.bytes;
    }
}

}  // namespace
}  // namespace velto
