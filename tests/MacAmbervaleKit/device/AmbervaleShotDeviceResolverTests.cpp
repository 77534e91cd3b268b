#include "MacAmbervaleKit/device/AmbervaleShotDeviceResolver.hpp"

#include <gtest/gtest.h>

namespace velto::AmbervaleShotDeviceResolver {
namespace {

AmbervaleSimulatorInfo device(std::string udid, std::string name, std::string state, std::string runtime = "iOS-17-2") {
    return AmbervaleSimulatorInfo{std::move(udid), std::move(name), std::move(state), std::move(runtime)};
}

struct ResolveCase {
    const char* label;
    std::optional<std::string> requested;
    std::optional<std::string> streamTarget;
    std::vector<AmbervaleSimulatorInfo> devices;
    std::optional<Choice> choice;
    std::optional<Failure> failure;
};

TEST(AmbervaleShotDeviceResolver, ChoosesTheRequestedThenTheStreamedThenTheNewestBootedDevice) {
    const auto phone17 = device("AAA-1", "iPhone 15", "Booted", "iOS-17-5");
    const auto phone18 = device("BBB-2", "iPhone 16", " booted ", "iOS-18-0");
    const auto off = device("CCC-3", "iPhone SE", "Shutdown");
    const auto padAir = device("DDD-4", "iPad Air", "Booted");
    const auto phone15 = device("EEE-5", "iPhone 15", "Booted");
    const auto noDigits = device("FFF-6", "Alpha", "Booted", "beta");
    const ResolveCase cases[] = {
        {"requested in other case", "aaa-1", std::nullopt, {phone17, phone18},
         Choice{"AAA-1", Source::requestedQuery, "iPhone 15", "iOS-17-5", 2}, std::nullopt},
        {"requested with blanks", " AAA-1\n", "ZZZ", {phone17},
         Choice{"AAA-1", Source::requestedQuery, "iPhone 15", "iOS-17-5", 1}, std::nullopt},
        {"requested unknown", " XYZ ", std::nullopt, {phone17}, std::nullopt, Failure(Failure::Kind::requestedUnknown, "XYZ")},
        {"requested off", "CCC-3", std::nullopt, {off}, std::nullopt,
         Failure(Failure::Kind::requestedNotBooted, "CCC-3", "Shutdown")},
        {"blank request reads as none", "   ", "STREAM-1", {phone17},
         Choice{"STREAM-1", Source::engineTarget, std::nullopt, std::nullopt, 0}, std::nullopt},
        {"stream target need not be listed", std::nullopt, " S-9 ", {},
         Choice{"S-9", Source::engineTarget, std::nullopt, std::nullopt, 0}, std::nullopt},
        {"newest runtime first", std::nullopt, std::nullopt, {phone17, phone18, off},
         Choice{"BBB-2", Source::bootedFallback, "iPhone 16", "iOS-18-0", 2}, std::nullopt},
        {"lower-cased name next", std::nullopt, std::nullopt, {phone15, padAir},
         Choice{"DDD-4", Source::bootedFallback, "iPad Air", "iOS-17-2", 2}, std::nullopt},
        {"no digits sort last", std::nullopt, std::nullopt, {noDigits, phone15},
         Choice{"EEE-5", Source::bootedFallback, "iPhone 15", "iOS-17-2", 2}, std::nullopt},
        {"nothing booted", std::nullopt, std::nullopt, {off}, std::nullopt, Failure(Failure::Kind::noBootedDevice)},
        {"empty list", std::nullopt, std::nullopt, {}, std::nullopt, Failure(Failure::Kind::noBootedDevice)},
    };
    for (const auto& c : cases) {
        try {
            const Choice choice = resolve(c.requested, c.streamTarget, c.devices);
            EXPECT_EQ(std::optional(choice), c.choice) << c.label;
            EXPECT_FALSE(c.failure) << c.label;
        } catch (const Failure& failure) {
            EXPECT_EQ(std::optional(failure), c.failure) << c.label;
        }
    }
}

TEST(AmbervaleShotDeviceResolver, LogTextAndRawValues) {
    EXPECT_EQ((Choice{"A", Source::bootedFallback, "iPhone \"15\"", "iOS-17-2", 3}).logText(),
              "shot udid=A source=booted-fallback name=\"iPhone \"15\"\" runtime=iOS-17-2 booted=3");
    EXPECT_EQ((Choice{"S", Source::engineTarget, std::nullopt, std::nullopt, 0}).logText(),
              "shot udid=S source=engine-target");
    for (Source source : {Source::requestedQuery, Source::engineTarget, Source::bootedFallback}) {
        EXPECT_EQ(sourceFromRawValue(rawValue(source)), source);
    }
    EXPECT_EQ(sourceFromRawValue("query"), std::nullopt);
    EXPECT_EQ(runtimeVersion("com.example.iOS-17-2"), (std::vector<std::uint64_t>{17, 2}));
    EXPECT_EQ(runtimeVersion("x99999999999999999999999y3"), (std::vector<std::uint64_t>{3}));
}

}  // namespace
}  // namespace velto::AmbervaleShotDeviceResolver
