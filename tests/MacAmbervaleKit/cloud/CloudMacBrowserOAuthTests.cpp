#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "MacAmbervaleKit/cloud/CloudOAuthTestKit.hpp"
#include "MacAmbervaleKit/cloud/MacCloudTokenStore.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"

namespace velto {
namespace {

using test::OAuthHarness;

constexpr const char* kInvalid = "OAuth callback invalid or expired. Sign in through the browser again.";
constexpr const char* kNoBrowser = "Could not open the browser to sign in.";

// One callback and how the attempt ends: "done" or "error: <message>".
struct CallbackCase {
    const char* name;
    std::string query;  // "{S}" stands for the attempt's state
    std::string outcome;
};

std::string withState(std::string query, const std::string& state) {
    for (std::size_t at; (at = query.find("{S}")) != std::string::npos;) query.replace(at, 3, state);
    return query;
}

TEST(CloudMacBrowserOAuthTests, CallbacksEndTheAttemptAsTheirItemsSay) {
    const std::vector<CallbackCase> cases{
        {"code and state", "code=c1&state={S}", "done"},
        {"an empty code passes", "code=&state={S}", "done"},
        {"an empty error is ignored", "error=&code=c1&state={S}", "done"},
        {"no state", "code=c1", std::string("error: ") + kInvalid},
        {"no code", "state={S}", std::string("error: ") + kInvalid},
        {"a code item without a value", "code&state={S}", std::string("error: ") + kInvalid},
        {"another state", "code=c1&state={S}x", std::string("error: ") + kInvalid},
        {"names compare with their case", "Code=c1&state={S}", std::string("error: ") + kInvalid},
        {"only the first state counts", "code=c1&state=old&state={S}", std::string("error: ") + kInvalid},
        {"the error comes before code and state", "code=c1&state={S}&error=access_denied&error_description=No%20thanks",
         "error: No thanks"},
        {"the error alone", "error=access_denied", "error: access_denied"},
        {"an empty description still wins", "error=e&error_description=", "error: "},
        {"a description without value gives the error", "error=e&error_description", "error: e"},
        {"outside control characters are replaced", "error=e&error_description=a%0Ab%1Bc", "error: a\uFFFDb\uFFFDc"},
        {"a broken escape leaves no items", "code=c1&state={S}&x=%zz", std::string("error: ") + kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OAuthHarness h;
        h.start(1);
        ASSERT_TRUE(h.events.waitFor("open 1"));
        EXPECT_TRUE(h.open("veltomac://oauth/callback?" + withState(c.query, h.state(1))));
        ASSERT_TRUE(h.events.waitFor("attempt 1 ended"));
        const auto events = h.events.all();
        const bool done = c.outcome == "done";
        EXPECT_EQ(h.events.countOf("attempt 1 " + c.outcome), 1u);
        EXPECT_EQ(h.events.countOf(done ? "milestone token exchange ok" : "milestone fail: " + c.outcome.substr(7)), 1u);
        EXPECT_EQ(h.events.countOf(done ? "out [velto-oauth] token exchange ok" : "out [velto-oauth] fail: " + c.outcome.substr(7)), 1u);
        EXPECT_FALSE(h.actor.call([&] { return h.oauth->isPending(); }));
    }
}

TEST(CloudMacBrowserOAuthTests, TheExchangeGetsTheAttemptsValuesWhichNoLineOrMilestoneCarries) {
    OAuthHarness h;
    h.start(1);
    ASSERT_TRUE(h.events.waitFor("open 1"));
    const auto authorize = h.cloud->authorizeCall(0);
    EXPECT_EQ(authorize, (std::vector<std::string>{"velto-mac", "veltomac://oauth/callback", authorize[2], authorize[3],
                                                   "openid profile", "apple"}));
    EXPECT_EQ(h.lastOpened_, (std::vector<std::string>{"xdg-open", "https://cloud.test/v1/oauth/authorize?client_id=velto-mac"}));
    const std::string state = authorize[2];
    EXPECT_EQ(state.size(), 43u);

    EXPECT_TRUE(h.open("VeltoMac://any/host?code=the-code-123&state=" + state));
    ASSERT_TRUE(h.events.waitFor("attempt 1 ended"));
    const auto exchanges = h.cloud->exchangesSoFar();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].clientID, "velto-mac");
    EXPECT_EQ(exchanges[0].code, "the-code-123");
    EXPECT_EQ(exchanges[0].redirectURI, "veltomac://oauth/callback");
    EXPECT_EQ(VeltoCloudClient::makePKCEChallenge(exchanges[0].verifier), authorize[3]);
    EXPECT_NE(exchanges[0].verifier, state);

    std::vector<std::string> expectedLines{"out [velto-oauth] browser authorize start", "out [velto-oauth] browser callback ok",
                                           "attempt 1 done", "out [velto-oauth] token exchange ok",
                                           "milestone token exchange ok", "attempt 1 ended"};
    std::vector<std::string> lines;
    for (const auto& event : h.events.all()) {
        if (!event.starts_with("open ")) lines.push_back(event);
        for (const std::string& secret : {exchanges[0].verifier, state, std::string("the-code-123")}) {
            EXPECT_EQ(event.find(secret), std::string::npos) << event;
        }
    }
    EXPECT_EQ(lines, expectedLines);
}

TEST(CloudMacBrowserOAuthTests, OtherURLsAreDroppedWithSchemeAndPathOnlyAndLeaveTheAttemptWaiting) {
    OAuthHarness h;
    EXPECT_FALSE(h.open("veltomac://oauth/callback?code=early&state=x"));  // nothing pending
    h.start(1);
    ASSERT_TRUE(h.events.waitFor("open 1"));
    EXPECT_FALSE(h.open("https://evil.example/path?code=c&state=" + h.state(1)));
    EXPECT_FALSE(h.open("no scheme at all"));
    EXPECT_TRUE(h.actor.call([&] { return h.oauth->isPending(); }));
    EXPECT_EQ(h.events.countOf("log open URL dropped scheme=veltomac path=/callback"), 1u);
    EXPECT_EQ(h.events.countOf("log open URL dropped scheme=https path=/path"), 1u);
    EXPECT_EQ(h.events.countOf("log open URL dropped scheme=none path="), 1u);
    EXPECT_TRUE(h.open("veltomac://oauth/callback?code=c&state=" + h.state(1)));
    EXPECT_TRUE(h.events.waitFor("attempt 1 done"));
}

TEST(CloudMacBrowserOAuthTests, CancelAndTheTimeLimitEndTheAttemptWithoutOnError) {
    for (const bool byLimit : {false, true}) {
        SCOPED_TRACE(byLimit ? "time limit" : "cancel");
        OAuthHarness h;
        h.start(1);
        ASSERT_TRUE(h.events.waitFor("open 1"));
        if (byLimit) {
            ASSERT_TRUE(h.clock.waitForSleepers(1));
            h.clock.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
            EXPECT_EQ(h.events.countOf("attempt 1 ended"), 0u);
            h.clock.advance(std::chrono::seconds(1));
        } else {
            h.actor.call([&] { h.oauth->cancel(); });
        }
        ASSERT_TRUE(h.events.waitFor("attempt 1 ended"));
        EXPECT_EQ(h.events.countOf("milestone canceled"), 1u);
        EXPECT_EQ(h.events.countOf("out [velto-oauth] canceled"), 1u);
        // A callback after the end is not taken.
        EXPECT_FALSE(h.open("veltomac://oauth/callback?code=c&state=" + h.state(1)));
        for (const auto& event : h.events.all()) {
            EXPECT_EQ(event.find("error"), std::string::npos) << event;
            EXPECT_EQ(event.find("done"), std::string::npos) << event;
        }
        EXPECT_EQ(h.clock.sleeperCount(), 0u);
    }
}

TEST(CloudMacBrowserOAuthTests, ABrowserThatCannotOpenFailsWithCodeOne) {
    for (const int exitCode : {1, -1}) {
        OAuthHarness h;
        if (exitCode < 0) {
            h.runner.setFallback([](const ProcessRequest&) -> ProcessResult { throw ProcessLaunchError(ENOENT, "no xdg-open"); });
        } else {
            h.browserResult.exitCode = exitCode;
        }
        h.start(1);
        ASSERT_TRUE(h.events.waitFor("attempt 1 ended"));
        EXPECT_EQ(h.events.countOf(std::string("attempt 1 error: ") + kNoBrowser), 1u);
        EXPECT_EQ(h.events.countOf(std::string("milestone fail: ") + kNoBrowser), 1u);
    }
}

TEST(CloudMacBrowserOAuthTests, ASecondStartEndsTheFirstQuietlyAndRefusesItsCallback) {
    OAuthHarness h;
    h.start(1);
    ASSERT_TRUE(h.events.waitFor("open 1"));
    const std::string firstState = h.state(1);
    h.start(2);
    ASSERT_TRUE(h.events.waitFor("attempt 1 ended"));
    ASSERT_TRUE(h.events.waitFor("open 2"));
    EXPECT_TRUE(h.open("veltomac://oauth/callback?code=c&state=" + firstState));
    ASSERT_TRUE(h.events.waitFor("attempt 2 ended"));
    EXPECT_EQ(h.events.countOf(std::string("attempt 2 error: ") + kInvalid), 1u);
    for (const auto& event : h.events.all()) {
        EXPECT_FALSE(event.starts_with("attempt 1 ") && event != "attempt 1 ended") << event;
    }
    EXPECT_EQ(h.events.countOf("milestone canceled"), 0u);
}

TEST(CloudMacBrowserOAuthTests, ALateExchangeNeitherEndsNorReportsInANewerAttempt) {
    OAuthHarness h;
    h.cloud->hold = std::make_shared<boost::asio::steady_timer>(h.actor.context(),
                                                                boost::asio::steady_timer::time_point::max());
    h.start(1);
    ASSERT_TRUE(h.events.waitFor("open 1"));
    EXPECT_TRUE(h.open("veltomac://oauth/callback?code=c&state=" + h.state(1)));
    ASSERT_TRUE(h.events.waitFor("out [velto-oauth] browser callback ok"));
    h.start(2);
    ASSERT_TRUE(h.events.waitFor("open 2"));
    h.actor.call([&] { h.cloud->hold->cancel(); });
    ASSERT_TRUE(h.events.waitFor("attempt 1 ended"));
    EXPECT_EQ(h.events.countOf("attempt 1 done"), 0u);
    EXPECT_TRUE(h.actor.call([&] { return h.oauth->isPending(); }));
    h.cloud->hold.reset();
    EXPECT_TRUE(h.open("veltomac://oauth/callback?code=c2&state=" + h.state(2)));
    EXPECT_TRUE(h.events.waitFor("attempt 2 done"));
}

TEST(CloudMacBrowserOAuthTests, AFailedExchangeReachesTheOwnerThroughUserMessage) {
    OAuthHarness h;
    h.cloud->failure = CloudAPIError::http(400, "Invalid Apple token");
    h.start(1);
    ASSERT_TRUE(h.events.waitFor("open 1"));
    h.open("veltomac://oauth/callback?code=c&state=" + h.state(1));
    ASSERT_TRUE(h.events.waitFor("attempt 1 ended"));
    EXPECT_EQ(h.events.countOf("attempt 1 error: Apple sign-in was rejected by Velto Cloud. Confirm this app is allowed, then try again."), 1u);
}

struct MessageCase {
    const char* name;
    Error error;
    std::string message;
};

TEST(CloudMacBrowserOAuthTests, UserMessagesFollowTheErrorsDomainThenItsText) {
    const std::string site = CloudMacBrowserOAuth::downloadSite;
    const std::vector<MessageCase> cases{
        {"store, missing entitlement", Error("MacCloudTokenStore", -34018, "x"),
         "Could not save the Cloud session (the secret store refused it). Reinstall Mac Ambervale from " + site +
             " and try again."},
        {"store error with text", MacCloudTokenStoreError(5, "locked"), "Could not save the Cloud session (locked)."},
        {"store domain by substring, no text", Error("velto.MacCloudTokenStoreError", 1, ""),
         "Could not save the Cloud session. Sign in through the browser again."},
        {"aud mismatch", Error("Cloud", 1, "Token AUD MISMATCH"),
         "Apple sign-in was rejected by Velto Cloud. Confirm this app is allowed, then try again."},
        {"store named in text", Error("Cloud", 1, "MacCloudTokenStore failed"),
         "Could not save the Cloud session. Reinstall from " + site + " and try signing in again."},
        {"keychain entitlement in text", Error("Cloud", 1, "Keychain Entitlement gone"),
         "Could not save the Cloud session. Reinstall from " + site + " and try signing in again."},
        {"anything else", Error("Cloud", 1, "Cloud error (500): boom"), "Cloud error (500): boom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloudMacBrowserOAuth::userMessage(c.error), c.message) << c.name;
    }
}

TEST(CloudMacBrowserOAuthTests, OutsideTextIsCutToTwoHundredCharactersNotBytes) {
    EXPECT_EQ(CloudMacBrowserOAuth::sanitizedOutsideText(std::string(300, 'a')), std::string(200, 'a'));
    std::string accents;
    for (int i = 0; i < 250; ++i) accents += "\xC3\xA9";  // é
    const std::string cut = CloudMacBrowserOAuth::sanitizedOutsideText(accents);
    EXPECT_EQ(cut, accents.substr(0, 400));
    EXPECT_EQ(CloudMacBrowserOAuth::sanitizedOutsideText("a\x7f\xc2\x85\xe2\x80\xa8z\xff"),
              "a\uFFFD\uFFFD\uFFFDz\uFFFD");
}

}  // namespace
}  // namespace velto
