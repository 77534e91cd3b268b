#include <gtest/gtest.h>

#include <clocale>

#include "protocol/wire/NumberText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::UnicodeText {
namespace {

TEST(UnicodeText, CountsUserPerceivedCharacters) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("abc"), 3u);
    EXPECT_EQ(characterCount("e\xCC\x81"), 1u);                                  // e + combining acute
    EXPECT_EQ(characterCount("\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7"), 1u);          // a flag: two regional indicators
    EXPECT_EQ(characterCount("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"), 1u);  // ZWJ sequence
    EXPECT_EQ(characterCount("\r\n"), 1u);
    EXPECT_EQ(characterCount("a\xFF" "b"), 3u);  // an invalid byte is one character
    EXPECT_EQ(characterPrefix("e\xCC\x81xyz", 2), "e\xCC\x81x");
    EXPECT_EQ(characterPrefix("ab", 5), "ab");
    // Around the cut: exactly n characters, one more, and a cluster whose
    // combining mark follows the cut.
    EXPECT_EQ(characterPrefix("abc", 3), "abc");
    EXPECT_EQ(characterPrefix("abcd", 3), "abc");
    EXPECT_EQ(characterPrefix("abe\xCC\x81", 3), "abe\xCC\x81");
    EXPECT_EQ(characterPrefix("abe\xCC\x81z", 3), "abe\xCC\x81");
    EXPECT_EQ(characterPrefix("", 0), "");
    EXPECT_EQ(characterPrefix("ab", 0), "");
}

TEST(UnicodeText, LowercasesWithoutTheLocale) {
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(lowercased("ÄBC-Ω"), "äbc-ω");
    EXPECT_EQ(lowercased("SIM:ABC-123"), "sim:abc-123");
}

TEST(UnicodeText, TrimsUnicodeWhitespaceAndNewlines) {
    EXPECT_EQ(trimmed(" \t\n x y \xE2\x80\xA8\xC2\x85\xE3\x80\x80"), "x y");  // U+2028, U+0085, U+3000
    EXPECT_EQ(trimmed("\xC2\xA0" "a"), "a");                                   // no-break space is Zs
    EXPECT_EQ(trimmed("   "), "");
    EXPECT_EQ(trimmed("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");                // zero-width space is not white space
}

TEST(NumberText, FixedDigitsIgnoreLocale) {
    EXPECT_EQ(formatFixed(1.005, 2), "1.00");  // binary value is below 1.005
    EXPECT_EQ(formatFixed(12.345678, 2), "12.35");
    EXPECT_EQ(formatFixed(0, 2), "0.00");
    EXPECT_EQ(formatFixed(-3.5, 2), "-3.50");
}

}  // namespace
}  // namespace velto::UnicodeText
