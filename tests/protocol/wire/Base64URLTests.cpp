#include <gtest/gtest.h>

#include "protocol/wire/Base64.hpp"

namespace velto {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64URL, DecodesWithOrWithoutPaddingAndRefusesAnythingLoose) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const std::vector<Case> cases{
        {"", Bytes{}},
        {"-_8", Bytes{0xfb, 0xff}},
        {"-_8=", Bytes{0xfb, 0xff}},
        {"AQ", Bytes{0x01}},
        {"AQ==", Bytes{0x01}},
        {"AQ=", Bytes{0x01}},  // padded up to "AQ==" first
        {"AQID", Bytes{0x01, 0x02, 0x03}},
        {"A", std::nullopt},          // no padding completes one character
        {"AQ===", std::nullopt},      // too much padding
        {"A===", std::nullopt},
        {"AQ==AQID", std::nullopt},   // padding in the middle
        {"+/8", Bytes{0xfb, 0xff}},   // mapped onto the standard alphabet, which has them
        {"AQ ID", std::nullopt},      // white space
        {"AQID\n", std::nullopt},
        {" AQID", std::nullopt},
        {"AQ.D", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64::decodeURL(c.text), c.bytes);
    }
}

}  // namespace
}  // namespace velto
