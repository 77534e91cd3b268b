#include "protocol/wire/NumberText.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto {
namespace {

struct IntegerCase {
    std::string text;
    std::optional<std::int64_t> expected;
};

class ParseDecimalInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ParseDecimalInteger, ReadsASignAndDigitsOnlyWithin64Bits) {
    EXPECT_EQ(parseDecimalInteger(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseDecimalInteger,
                         ::testing::Values(IntegerCase{"0", 0}, IntegerCase{"4711", 4711}, IntegerCase{"+12", 12},
                                           IntegerCase{"-12", -12}, IntegerCase{"007", 7},
                                           IntegerCase{"9223372036854775807", INT64_MAX},
                                           IntegerCase{"-9223372036854775808", INT64_MIN},
                                           IntegerCase{"9223372036854775808", std::nullopt},
                                           IntegerCase{"-9223372036854775809", std::nullopt},
                                           IntegerCase{"", std::nullopt}, IntegerCase{"-", std::nullopt},
                                           IntegerCase{" 12", std::nullopt}, IntegerCase{"12 ", std::nullopt},
                                           IntegerCase{"0x10", std::nullopt}, IntegerCase{"1e3", std::nullopt},
                                           IntegerCase{"12a", std::nullopt}, IntegerCase{"--1", std::nullopt}));

TEST(ParseDecimalInt32, KeepsTo32Bits) {
    EXPECT_EQ(parseDecimalInt32("2147483647"), INT32_MAX);
    EXPECT_EQ(parseDecimalInt32("-2147483648"), INT32_MIN);
    EXPECT_EQ(parseDecimalInt32("2147483648"), std::nullopt);
    EXPECT_EQ(parseDecimalInt32("-2147483649"), std::nullopt);
}

}  // namespace
}  // namespace velto
