#include <gtest/gtest.h>

#include "MacAmbervaleKit/device/input/AmbervaleInputServer.hpp"

namespace velto {
namespace {

using Shown = AmbervaleInputServer::ShownSession;

const std::vector<AmbervaleSimulatorInfo> kCatalog{
    {"AAAA-1", "iPhone 15", "Booted", "iOS 17.5"},
    {"bbbb-2", "iPad Air", "Shutdown", ""},
};

// The device entry each catalog device gets, as (sessionKey, viewers, hasSession).
struct Joined {
    std::optional<std::string> sessionKey;
    std::int64_t viewers = 0;
    bool hasSession = false;
    bool operator==(const Joined&) const = default;
};

std::vector<Joined> joined(const std::vector<Shown>& sessions) {
    std::vector<Joined> out;
    for (const auto& device : AmbervaleInputServer::inputDevices(kCatalog, sessions)) {
        out.push_back({device.sessionKey, device.viewers, device.hasSession});
    }
    return out;
}

TEST(AmbervaleInputDevices, EachDeviceCarriesTheViewersOfTheSessionThatShowsIt) {
    const Joined none{std::nullopt, 0, false};
    const std::vector<std::pair<std::vector<Shown>, std::vector<Joined>>> cases{
        // The default session shows the simulator under a key of its own.
        {{{"default", "AAAA-1", 1}}, {{"default", 1, true}, none}},
        // Found by the session's simulator, in any case and with blanks around.
        {{{"sim:x", " aaaa-1\n", 2}}, {{"sim:x", 2, true}, none}},
        // Two sessions on one simulator: the one with more viewers wins ...
        {{{"default", "AAAA-1", 1}, {"sim:aaaa-1", "aaaa-1", 3}}, {{"sim:aaaa-1", 3, true}, none}},
        {{{"default", "AAAA-1", 3}, {"sim:aaaa-1", "aaaa-1", 1}}, {{"default", 3, true}, none}},
        // ... and on a tie the one listed first.
        {{{"default", "AAAA-1", 2}, {"sim:aaaa-1", "aaaa-1", 2}}, {{"default", 2, true}, none}},
        // A window or display session shows no device.
        {{{"window:7", std::nullopt, 4}}, {none, none}},
        // A session without viewers still shows its device.
        {{{"sim:bbbb-2", "BBBB-2", 0}}, {none, {"sim:bbbb-2", 0, true}}},
    };
    for (const auto& [sessions, expected] : cases) {
        EXPECT_EQ(joined(sessions), expected) << sessions.front().key;
    }
}

TEST(AmbervaleInputDevices, DevicesKeepTheCatalogsOrderAndFields) {
    const auto devices = AmbervaleInputServer::inputDevices(kCatalog, {});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (AmbervaleInputDevice{"AAAA-1", "iPhone 15", "Booted", "iOS 17.5", std::nullopt, 0, false}));
    EXPECT_EQ(devices[1], (AmbervaleInputDevice{"bbbb-2", "iPad Air", "Shutdown", std::nullopt, std::nullopt, 0, false}));
}

}  // namespace
}  // namespace velto
