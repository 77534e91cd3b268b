#include "MacAmbervaleKit/media/MediaHTTPRoutes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

#include "protocol/wire/Error.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Failure = AmbervaleShotDeviceResolver::Failure;

const std::string kPNG = "\x89PNG\r\n\x1a\nfake";

TEST(MediaHTTPRoutesTests, SessionsAreListedAsJSONWithoutEmptyKeys) {
    const auto none = MediaHTTPRoutes::serveSessions(std::nullopt, std::nullopt, nullptr, nullptr);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.contentType, "application/json");
    EXPECT_EQ(none.body, "[]");
    EXPECT_EQ(none.headers, (MediaHTTPResponse::Headers{{"Vary", "Origin"}}));

    auto sessions = [] {
        return std::vector<AmbervaleMediaSessionInfo>{
            {"default", "display", std::nullopt, std::nullopt, true, 1, 5},
            {"sim:abc", "simulator", "iPhone", "ABC", false, 0, 5}};
    };
    const auto listed = MediaHTTPRoutes::serveSessions("https://a.example", "other", sessions, nullptr);
    const Json body = parseJSON(listed.body);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0], Json::parse(R"({"key":"default","kind":"display","isDefault":true,"viewers":1,
                                        "viewerLimit":5})"));
    EXPECT_EQ(body[1]["label"], "iPhone");
    EXPECT_EQ(body[1]["udid"], "ABC");
    EXPECT_EQ(listed.headers.at("Access-Control-Allow-Origin"), "https://a.example");
}

TEST(MediaHTTPRoutesTests, TheCapacityViewAnswersTheReportInAnyLetterCase) {
    const auto missing = MediaHTTPRoutes::serveSessions(std::nullopt, "capacity", nullptr, nullptr);
    EXPECT_EQ(missing.status, 503);
    EXPECT_EQ(missing.body, "capacity is not available on this Ambervale\n");
    const auto empty = MediaHTTPRoutes::serveSessions(std::nullopt, "CAPACITY", nullptr, [] {
        return std::optional<AmbervaleWorkerCapacity>();
    });
    EXPECT_EQ(empty.status, 503);

    auto report = [] { return std::optional(AmbervaleWorkerCapacity::empty("Velto \xC2\xB7 test", 27824)); };
    const auto answered = MediaHTTPRoutes::serveSessions(std::nullopt, "Capacity", nullptr, report);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.contentType, "application/json");
    EXPECT_EQ(parseJSON(answered.body), report()->toJSON());
}

TEST(MediaHTTPRoutesTests, ResolverFailuresAnswerWithTheirStatusAndWords) {
    struct Case {
        Failure failure;
        int status;
        const char* reason;
        std::string body;
    };
    const Case cases[] = {
        {Failure(Failure::Kind::requestedUnknown, "NOPE"), 404, "Not Found",
         "unknown simulator NOPE: not in `xcrun simctl list devices`\n"
         "run `xcrun simctl list devices` to list the UDIDs this Mac knows\n"},
        {Failure(Failure::Kind::requestedNotBooted, "AB-12", "Shutdown"), 400, "Bad Request",
         "simulator AB-12 is Shutdown, not Booted\nboot it first: `xcrun simctl boot AB-12`\n"},
        {Failure(Failure::Kind::noBootedDevice), 409, "Conflict",
         "no booted simulator on this Mac\nboot one (`xcrun simctl boot <udid>`) or pass ?udid=<udid>\n"},
    };
    for (const auto& c : cases) {
        const auto response = MediaHTTPRoutes::shotFailureResponse(c.failure, "https://a.example");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.reason, c.reason);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.contentType, "text/plain");
        EXPECT_EQ(response.headers.size(), 2u);
    }
}

class MediaHTTPShotTests : public ::testing::Test {
protected:
    MediaHTTPRoutes::ShotSources sources(std::optional<std::string> engineUDID) {
        MediaHTTPRoutes::ShotSources result;
        result.udidProvider = [engineUDID] { return engineUDID; };
        result.listDevices = [this]() -> asio::awaitable<std::vector<AmbervaleSimulatorInfo>> {
            ++listings;
            if (listingFails) throw Error("Simctl", 1, "xcrun: not found");
            co_return devices;
        };
        result.capture = [this](std::string udid) -> asio::awaitable<std::optional<std::string>> {
            captured.push_back(udid);
            clock.advance(1234ms);
            co_return png;
        };
        result.clock = &clock;
        return result;
    }
    MediaHTTPResponse shoot(std::optional<std::string> udid, std::optional<std::string> engineUDID) {
        asio::io_context io;
        auto future = asio::co_spawn(io, MediaHTTPRoutes::serveShot("https://a.example", udid, sources(engineUDID)),
                                     asio::use_future);
        io.run();
        return future.get();
    }

    test::LogCapture log;
    ManualClock clock;
    std::vector<AmbervaleSimulatorInfo> devices{{"AAA", "iPhone A", "Shutdown", "iOS-17-2"},
                                                {"BBB", "iPhone B", "Booted", "iOS-17-2"}};
    bool listingFails = false;
    int listings = 0;
    std::vector<std::string> captured;
    std::optional<std::string> png = kPNG;
};

TEST_F(MediaHTTPShotTests, TheEnginesSimulatorIsShotWithoutListing) {
    const auto response = shoot("  \t", "ENGINE-1");
    EXPECT_EQ(listings, 0);
    EXPECT_EQ(captured, std::vector<std::string>{"ENGINE-1"});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.contentType, "image/png");
    EXPECT_EQ(response.body, kPNG);
    EXPECT_EQ(response.headers, (MediaHTTPResponse::Headers{
                                    {"Access-Control-Allow-Origin", "https://a.example"},
                                    {"Access-Control-Expose-Headers",
                                     "X-Velto-Shot-Ms, X-Velto-Shot-UDID, X-Velto-Shot-Source"},
                                    {"Cache-Control", "no-store"},
                                    {"Vary", "Origin"},
                                    {"X-Velto-Shot-Ms", "1234"},
                                    {"X-Velto-Shot-Source", "engine-target"},
                                    {"X-Velto-Shot-UDID", "ENGINE-1"}}));
    EXPECT_TRUE(log.contains("[media] media http 200 /media/shot.png bytes=" + std::to_string(kPNG.size()) +
                             " ms=1234 shot udid=ENGINE-1 source=engine-target\n"));
}

TEST_F(MediaHTTPShotTests, AnEngineUDIDCannotBreakItsHeaderLine) {
    const auto response = shoot(std::nullopt, "E1\r\nSet-Cookie: x=1");
    EXPECT_EQ(response.headers.at("X-Velto-Shot-UDID"), "E1\\r\\nSet-Cookie: x=1");
}

TEST_F(MediaHTTPShotTests, ARequestedSimulatorIsLookedUpInTheList) {
    const auto response = shoot("bbb", "ENGINE-1");
    EXPECT_EQ(listings, 1);
    EXPECT_EQ(captured, std::vector<std::string>{"BBB"});
    EXPECT_EQ(response.headers.at("X-Velto-Shot-Source"), "query-udid");
    EXPECT_EQ(response.headers.at("X-Velto-Shot-UDID"), "BBB");
}

TEST_F(MediaHTTPShotTests, FailuresAreAnsweredAndLoggedWithTheirFirstLine) {
    struct Case {
        std::optional<std::string> udid;
        bool bootedNone;
        int status;
        const char* logged;
    };
    const Case cases[] = {
        {"NOPE", false, 404, "media http 404 /media/shot.png unknown simulator NOPE: not in `xcrun simctl list devices`\n"},
        {"aaa", false, 400, "media http 400 /media/shot.png simulator AAA is Shutdown, not Booted\n"},
        {std::nullopt, true, 409, "media http 409 /media/shot.png no booted simulator on this Mac\n"},
    };
    for (const auto& c : cases) {
        if (c.bootedNone) devices.pop_back();
        const auto response = shoot(c.udid, std::nullopt);
        EXPECT_EQ(response.status, c.status);
        EXPECT_FALSE(response.headers.contains("Cache-Control"));
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
    }
    EXPECT_TRUE(captured.empty());
}

TEST_F(MediaHTTPShotTests, AListingOrCaptureThatFailsIsAnswered) {
    listingFails = true;
    const auto unlisted = shoot(std::nullopt, std::nullopt);
    EXPECT_EQ(unlisted.status, 503);
    EXPECT_EQ(unlisted.body, "could not list simulators: xcrun: not found\n");
    EXPECT_TRUE(log.contains("media http 503 /media/shot.png could not list simulators: xcrun: not found\n"));

    listingFails = false;
    for (const std::optional<std::string>& nothing : {std::optional<std::string>(), std::optional<std::string>("")}) {
        png = nothing;
        const auto failed = shoot(std::nullopt, std::nullopt);
        EXPECT_EQ(failed.status, 502);
        EXPECT_EQ(failed.reason, "Bad Gateway");
        EXPECT_EQ(failed.body, "simulator screenshot failed\n");
    }
    EXPECT_TRUE(log.contains("media http 502 /media/shot.png udid=BBB ms=1234\n"));
}

}  // namespace
}  // namespace velto
