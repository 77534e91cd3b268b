#include <gtest/gtest.h>

#include "MacAmbervaleKit/device/AmbervaleInputRouting.hpp"

namespace velto {
namespace {

namespace R = AmbervaleInputRouting;

const std::vector<AmbervaleSimulatorInfo> kDevices = {
    {"AAAA-1111", "iPhone 15", "Booted", "iOS-17"},
    {"aaaa-1111", "iPhone 15 twin", "Shutdown", "iOS-17"},
    {"BBBB-2222", "iPad", "Shutdown", "iOS-17"},
    {"cccc-3333", "iPhone SE", "booted", "iOS-17"},
    {"   ", "blank", "Booted", "iOS-17"},
};

TEST(AmbervaleInputRouting, DecidesByTheFirstDeviceWithTheSameNormalisedUDID) {
    struct Case {
        std::optional<std::string> udid;
        R::DeviceDecision want;
    };
    const Case cases[] = {
        {" aaaa-1111\n", R::Ok{"AAAA-1111", "iPhone 15"}},
        {"BBBB-2222", R::NotBooted{"BBBB-2222", "iPad", "Shutdown"}},
        {"CCCC-3333", R::Ok{"cccc-3333", "iPhone SE"}},
        {"  DDDD-4444 ", R::Unknown{"dddd-4444"}},
        {std::nullopt, R::MissingUDID{}},
        {"", R::MissingUDID{}},
        {" \t\n", R::MissingUDID{}},
    };
    for (const auto& c : cases) EXPECT_EQ(R::decide(c.udid, kDevices), c.want) << c.udid.value_or("<none>");
}

TEST(AmbervaleInputRouting, NormalisesAndComparesUDIDs) {
    EXPECT_EQ(R::normalizedUDID(" AbC\r\n"), "abc");
    EXPECT_EQ(R::normalizedUDID(" "), std::nullopt);
    EXPECT_EQ(R::normalizedUDID(std::nullopt), std::nullopt);
    EXPECT_EQ(R::foreignUDID(" ABC ", "abc"), std::nullopt);
    EXPECT_EQ(R::foreignUDID("ABC", std::nullopt), std::nullopt);
    EXPECT_EQ(R::foreignUDID(std::nullopt, "abc"), std::nullopt);
    EXPECT_EQ(R::foreignUDID("XYZ ", "abc"), "xyz");
}

TEST(AmbervaleInputRouting, ControlFramesAreTheThreeThatCarryNoEvent) {
    for (const char* type : {"inputHello", "inputInfo", "inputPing"}) EXPECT_TRUE(R::isControlFrameType(type));
    for (const char* type : {"input", "tap", "inputhello", ""}) EXPECT_FALSE(R::isControlFrameType(type));
}

}  // namespace
}  // namespace velto
