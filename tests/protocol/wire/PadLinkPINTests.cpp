#include "protocol/wire/PadLinkPIN.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace velto {
namespace {

// Hands out the given draws in order and counts how many were taken.
struct ScriptedDraws {
    std::vector<std::uint32_t> values;
    std::size_t taken = 0;
    std::uint32_t operator()() { return values.at(taken++); }
};

std::string makeFrom(ScriptedDraws& draws) {
    return PadLinkPIN::make([&] { return draws(); });
}

TEST(PadLinkPIN, AlwaysFourDigitsWithLeadingZeros) {
    struct Case {
        std::uint32_t draw;
        const char* pin;
    };
    for (auto [draw, pin] : std::vector<Case>{{0, "0000"},
                                              {7, "0007"},
                                              {42, "0042"},
                                              {999, "0999"},
                                              {1000, "1000"},
                                              {9999, "9999"},
                                              {10000, "0000"},
                                              {123456789, "6789"},
                                              {4294959999u, "9999"}}) {
        ScriptedDraws draws{{draw}};
        EXPECT_EQ(makeFrom(draws), pin) << draw;
        EXPECT_EQ(draws.taken, 1u);
    }
}

TEST(PadLinkPIN, DrawsThatWouldBiasTheResultAreDrawnAgain) {
    // 2^32 = 429496 * 10000 + 7296: the last 7296 values would make PINs
    // 0000 to 7295 likelier, so they are thrown away.
    ScriptedDraws draws{{4294960000u, 4294967295u, 4294963000u, 1234}};
    EXPECT_EQ(makeFrom(draws), "1234");
    EXPECT_EQ(draws.taken, 4u);
}

TEST(PadLinkPIN, SecureSourceGivesFourDigitPINs) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string pin = PadLinkPIN::make();
        ASSERT_EQ(pin.size(), 4u) << pin;
        for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9') << pin;
        seen.insert(pin);
    }
    // 200 uniform draws from 10000 values repeat a lot only if the source is broken.
    EXPECT_GT(seen.size(), 150u);
}

}  // namespace
}  // namespace velto
