#include "MacAmbervaleKit/ssh/auth/PairingPIN.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace velto {
namespace {

TEST(PairingPIN, RandomPINsAreSixDigitsKeepingLeadingZeros) {
    std::set<std::string> seen;
    bool sawLeadingZero = false;
    for (int i = 0; i < 3000; ++i) {
        std::string pin = PairingPIN::randomPIN();
        ASSERT_EQ(pin.size(), 6u) << pin;
        ASSERT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
        sawLeadingZero = sawLeadingZero || pin[0] == '0';
        seen.insert(pin);
    }
    // One in ten PINs starts with 0: missing all of them in 3000 draws would
    // mean the zeros are dropped or the draw is skewed.
    EXPECT_TRUE(sawLeadingZero);
    EXPECT_GT(seen.size(), 2900u);
}

// A scripted source of 32-bit draws; it fails the test when drawn once too often.
std::function<std::uint32_t()> draws(std::vector<std::uint32_t> values) {
    auto next = std::make_shared<std::size_t>(0);
    return [values = std::move(values), next]() -> std::uint32_t {
        if (*next >= values.size()) {
            ADD_FAILURE() << "drew more than " << values.size() << " times";
            return 0;
        }
        return values[(*next)++];
    };
}

struct DrawCase {
    std::vector<std::uint32_t> draws;
    std::string expected;
};

class RandomPINDraws : public ::testing::TestWithParam<DrawCase> {};

TEST_P(RandomPINDraws, MapsAcceptedDrawsAndRedrawsAboveTheUnbiasedLimit) {
    EXPECT_EQ(PairingPIN::randomPIN(draws(GetParam().draws)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomPINDraws,
                         ::testing::Values(DrawCase{{42}, "000042"}, DrawCase{{0}, "000000"},
                                           DrawCase{{1000042}, "000042"},
                                           // 4294000000 is the largest multiple of 10^6 below 2^32.
                                           DrawCase{{4293999999u}, "999999"},
                                           DrawCase{{4294000000u, 7}, "000007"},
                                           DrawCase{{4294967295u, 4294000000u, 123456}, "123456"}));

struct NormalizeCase {
    std::string chosen;
    std::optional<std::string> expected;
};

class NormalizedPIN : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizedPIN, KeepsNumericCharactersWhenFourToEightRemain) {
    EXPECT_EQ(PairingPIN::normalizedPIN(GetParam().chosen), GetParam().expected) << GetParam().chosen;
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalizedPIN,
                         ::testing::Values(NormalizeCase{"12-34", "1234"}, NormalizeCase{"123", std::nullopt},
                                           NormalizeCase{"123456789", std::nullopt},
                                           NormalizeCase{"abcdef", std::nullopt},
                                           NormalizeCase{" 0 0 1 2 ", "0012"},
                                           NormalizeCase{"12345678", "12345678"},
                                           // Other scripts' digits are numbers too.
                                           NormalizeCase{"\u0661\u0662\u0663\u0664", "\u0661\u0662\u0663\u0664"},
                                           NormalizeCase{"", std::nullopt}));

struct VerifyCase {
    std::string pin;
    std::string candidate;
    bool matches;
};

class VerifyPIN : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyPIN, MatchesOnlyTheIdenticalText) {
    EXPECT_EQ(PairingPIN::matches(GetParam().pin, GetParam().candidate), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyPIN,
                         ::testing::Values(VerifyCase{"123456", "123456", true}, VerifyCase{"123456", "", false},
                                           VerifyCase{"123456", "1234567", false},
                                           VerifyCase{"123456", "123457", false},
                                           VerifyCase{"123456", "023456", false}, VerifyCase{"", "", false},
                                           VerifyCase{"", "123456", false},
                                           VerifyCase{std::string("12\0" "456", 6), std::string("12\0" "456", 6), true},
                                           VerifyCase{std::string("12\0" "456", 6), "12", false}));

}  // namespace
}  // namespace velto
