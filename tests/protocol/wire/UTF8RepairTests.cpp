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

}  // namespace
}  // namespace velto
