#include <gtest/gtest.h>

#include <vector>

#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/cloud/CloudEngineFixture.hpp"

namespace velto::test {
namespace {

using APIErrorKind = CloudAPIError::Kind;
using EmptyJSON = VeltoCloudClient::EmptyJSON;

std::string bearer(const Json& entry) {
    for (const Json& header : entry["headers"]) {
        if (header[0] == "Authorization") return header[1];
    }
    return "";
}

class VeltoCloudClientEngineTests : public CloudEngineFixture {
protected:
    int refreshes() { return standIn.stats()["refreshes"].get<int>(); }
    // The scripted reply of a call to /v1/test, unauthorised.
    boost::asio::awaitable<MeReply> test(VeltoCloudClient::Request request = {}) {
        request.path = "/v1/test";
        return client->send<MeReply>(std::move(request));
    }
};

TEST_F(VeltoCloudClientEngineTests, AnAuthorisedCallSendsItsHeadersInOrderAndNoBody) {
    const Json tokens = signIn();
    EXPECT_EQ(me().email, "owner@example.org");
    const Json log = standIn.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["problems"], Json::array());  // the stand-in checks order, values and User-Agent
    EXPECT_EQ(bearer(log[0]), "Bearer " + tokens["access_token"].get<std::string>());
    EXPECT_EQ(log[0]["body"], "");
}

TEST_F(VeltoCloudClientEngineTests, ATokenWithSixtySecondsLeftIsRefreshedFirstAndOneWithSixtyOneIsNot) {
    for (const auto& [lifetime, refreshed] : std::vector<std::pair<long, bool>>{{60, true}, {61, false}, {-30, true}}) {
        const int before = refreshes();
        signIn(lifetime);
        const std::size_t logged = standIn.requests().size();
        me();
        const Json log = standIn.requests();
        EXPECT_EQ(refreshes() - before, refreshed ? 1 : 0) << lifetime;
        if (refreshed) {
            ASSERT_EQ(log.size(), logged + 2) << lifetime;
            EXPECT_EQ(log[logged]["path"], "/v1/auth/refresh");
            EXPECT_EQ(log[logged]["problems"], Json::array());  // exact body keys, no Authorization
            EXPECT_EQ(bearer(log[logged + 1]), "Bearer " + *client->accessToken());
        }
    }
}

TEST_F(VeltoCloudClientEngineTests, A401LeadsToOneRefreshAndOneRepeat) {
    const Json tokens = signIn();
    standIn.command({{"op", "revoke"}});
    EXPECT_EQ(me().email, "owner@example.org");
    const Json log = standIn.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(bearer(log[0]), "Bearer " + tokens["access_token"].get<std::string>());
    EXPECT_EQ(log[1]["path"], "/v1/auth/refresh");
    EXPECT_EQ(bearer(log[2]), "Bearer " + *client->accessToken());
    EXPECT_NE(*client->refreshToken(), tokens["refresh_token"]);  // rotated
}

TEST_F(VeltoCloudClientEngineTests, ASecond401IsTheCallsError) {
    signIn();
    standIn.command({{"op", "revoke"}});
    standIn.script("GET /v1/me", Json::array({{{"normal", true}}, {{"status", 401}, {"body", R"({"error":"still no"})"}}}));
    const CloudAPIError error = failure(client->send<MeReply>({.path = "/v1/me", .authorized = true, .retryOnUnauthorized = true}));
    EXPECT_EQ(error.kind(), APIErrorKind::http);
    EXPECT_STREQ(error.what(), "Cloud error (401): still no");
    EXPECT_EQ(refreshes(), 1);
}

TEST_F(VeltoCloudClientEngineTests, SixteenConcurrent401sShareOneRefreshAndEachRepeatsOnce) {
    signIn();
    standIn.command({{"op", "revoke"}});
    // The refresh answers only once all sixteen have had their 401.
    standIn.script("POST /v1/auth/refresh",
                   Json::array({{{"wait_for", {{"route", "GET /v1/me"}, {"status", 401}, {"count", 16}}}, {"normal", true}}}));
    std::vector<std::future<MeReply>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(boost::asio::co_spawn(
            mainActor.context(), client->send<MeReply>({.path = "/v1/me", .authorized = true, .retryOnUnauthorized = true}),
            boost::asio::use_future));
    }
    for (auto& call : calls) EXPECT_EQ(call.get().email, "owner@example.org");
    EXPECT_EQ(refreshes(), 1);
    const Json served = standIn.stats()["served"];
    EXPECT_EQ(served["GET /v1/me 401"], 16);
    EXPECT_EQ(served["GET /v1/me 200"], 16);
    EXPECT_EQ(served["POST /v1/auth/refresh 200"], 1);
}

TEST_F(VeltoCloudClientEngineTests, ARefusedRefreshEndsTheSessionButKeepsTheLastEmail) {
    signIn();
    standIn.command({{"op", "revoke"}});
    standIn.script("POST /v1/auth/refresh",
                   Json::array({{{"wait_for", {{"route", "GET /v1/me"}, {"status", 401}, {"count", 3}}},
                                 {"status", 403},
                                 {"body", R"({"error":"refresh token revoked"})"}}}));
    std::vector<std::future<MeReply>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(boost::asio::co_spawn(
            mainActor.context(), client->send<MeReply>({.path = "/v1/me", .authorized = true, .retryOnUnauthorized = true}),
            boost::asio::use_future));
    }
    for (auto& call : calls) {
        try {
            call.get();
            ADD_FAILURE() << "a waiter succeeded";
        } catch (const CloudAPIError& error) {
            EXPECT_EQ(error.kind(), APIErrorKind::notSignedIn);
        }
    }
    EXPECT_EQ(mainActor.events(3), (std::vector<std::string>{"signed in", "expired", "signed out"}));
    EXPECT_FALSE(client->isSignedIn());
    EXPECT_FALSE(client->refreshToken());
    EXPECT_EQ(client->lastEmail(), "owner@example.org");
    // From now on nothing authorised is sent.
    const std::size_t logged = standIn.requests().size();
    EXPECT_EQ(failure(client->send<MeReply>({.path = "/v1/me", .authorized = true})).kind(), APIErrorKind::notSignedIn);
    EXPECT_EQ(standIn.requests().size(), logged);
}

TEST_F(VeltoCloudClientEngineTests, ARefreshAnswered500KeepsTheSession) {
    // After a 401 the call fails with the refresh's error; before a due
    // expiry the call goes on with the token it has.
    const Json tokens = signIn();
    standIn.command({{"op", "revoke"}});
    standIn.script("POST /v1/auth/refresh", Json::array({{{"status", 500}, {"body", "upstream down"}}}));
    const CloudAPIError error = failure(client->send<MeReply>({.path = "/v1/me", .authorized = true, .retryOnUnauthorized = true}));
    EXPECT_STREQ(error.what(), "Cloud error (500): upstream down");
    EXPECT_EQ(client->accessToken(), tokens["access_token"]);

    const Json due = signIn(10);
    standIn.script("POST /v1/auth/refresh", Json::array({{{"status", 500}, {"body", ""}}}));
    EXPECT_EQ(me().email, "owner@example.org");
    EXPECT_EQ(client->accessToken(), due["access_token"]);
    EXPECT_TRUE(client->isSignedIn());
}

TEST_F(VeltoCloudClientEngineTests, RepliesFollowTheRulesInOrder) {
    struct Case {
        const char* name;
        Json reply;
        bool emptyReply;
        bool allowEmpty;
        std::optional<APIErrorKind> fails;  // none: success
        std::string text;           // the error's text
    };
    const std::string longBody(VeltoCloudClient::replyLimit + 1, 'a');
    const std::vector<Case> cases{
        {"record", {{"status", 200}, {"body", R"({"email":"a@b"})"}}, false, false, {}, ""},
        {"empty 2xx record", {{"status", 200}, {"body", ""}}, false, false, APIErrorKind::decoding, "Unexpected cloud response."},
        {"malformed", {{"status", 200}, {"body", R"({"email":)"}}, false, false, APIErrorKind::decoding, "Unexpected cloud response."},
        {"wrong shape", {{"status", 200}, {"body", R"({"email":5})"}}, false, false, APIErrorKind::decoding, "Unexpected cloud response."},
        {"204 record", {{"status", 204}}, false, false, APIErrorKind::decoding, "Unexpected cloud response."},
        {"over the cap", {{"status", 200}, {"body_size", VeltoCloudClient::replyLimit + 1}}, false, false, APIErrorKind::decoding,
         "Unexpected cloud response."},
        {"204 empty", {{"status", 204}}, true, false, {}, ""},
        {"empty 200 allowed", {{"status", 200}}, true, true, {}, ""},
        {"empty 200 not allowed", {{"status", 200}}, true, false, APIErrorKind::decoding, "Unexpected cloud response."},
        {"empty 404 allowed", {{"status", 404}}, true, true, APIErrorKind::http, "Cloud error (404): "},
        {"empty 500 allowed", {{"status", 500}}, true, true, APIErrorKind::http, "Cloud error (500): "},
        {"404 with body allowed", {{"status", 404}, {"body", "gone"}}, true, true, APIErrorKind::http, "Cloud error (404): gone"},
        {"empty object", {{"status", 200}, {"body", "{}"}}, true, false, {}, ""},
        {"not JSON", {{"status", 200}, {"body", "ok"}}, true, true, APIErrorKind::decoding, "Unexpected cloud response."},
        {"429", {{"status", 429}, {"body", R"({"error":"slow down","retry":"later"})"}}, false, false, APIErrorKind::http,
         "Cloud error (429): slow down"},
        {"non-text member", {{"status", 500}, {"body", R"({"error":"x","code":5})"}}, false, false, APIErrorKind::http,
         R"(Cloud error (500): {"error":"x","code":5})"},
        {"no error member", {{"status", 400}, {"body", R"({"message":"x"})"}}, false, false, APIErrorKind::http,
         R"(Cloud error (400): {"message":"x"})"},
        {"invalid UTF-8", {{"status", 502}, {"body_hex", "fffe41"}}, false, false, APIErrorKind::http, "Cloud error (502): error"},
        {"403 never refreshes", {{"status", 403}, {"body", R"({"error":"forbidden"})"}}, false, false, APIErrorKind::http,
         "Cloud error (403): forbidden"},
        {"unauthorised 401", {{"status", 401}, {"body", R"({"error":"wrong password"})"}}, false, false, APIErrorKind::http,
         "Cloud error (401): wrong password"},
    };
    signIn();
    for (const Case& c : cases) {
        standIn.script("GET /v1/test", Json::array({c.reply}));
        const VeltoCloudClient::Request request{.path = "/v1/test", .allowEmptyBody = c.allowEmpty};
        try {
            if (c.emptyReply) {
                run(client->send<EmptyJSON>(request));
            } else {
                run(client->send<MeReply>(request));
            }
            EXPECT_FALSE(c.fails) << c.name;
        } catch (const CloudAPIError& error) {
            EXPECT_EQ(c.fails, error.kind()) << c.name;
            EXPECT_EQ(error.what(), c.text) << c.name;
        }
    }
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(VeltoCloudClientEngineTests, AStallEndsAsANetworkErrorAfterTheIdleTimeOutWhileATrickleCompletes) {
    standIn.script("GET /v1/test", Json::array({{{"stall", true}}}));
    const CloudAPIError stalled = failure(test({.timeout = 1}));
    EXPECT_EQ(stalled.kind(), APIErrorKind::network);
    EXPECT_STREQ(stalled.what(), "The request timed out.");

    // 27 bytes a tenth of a second apart: longer than the time-out in all,
    // never idle for as long.
    standIn.script("GET /v1/test", Json::array({{{"status", 200}, {"body", R"({"email":"slow@example.org"})"}, {"trickle", 0.1}}}));
    EXPECT_EQ(run(test({.timeout = 1})).email, "slow@example.org");
}

TEST_F(VeltoCloudClientEngineTests, ACertificateFromAnotherCAOrForAnotherHostIsANetworkError) {
    signIn();
    for (const char* listener : {"untrusted", "wronghost"}) {
        setBase(standIn.url(listener));
        EXPECT_EQ(failure(client->send<MeReply>({.path = "/v1/me", .authorized = true})).kind(), APIErrorKind::network) << listener;
    }
    EXPECT_EQ(standIn.requests(), Json::array());
}

TEST_F(VeltoCloudClientEngineTests, EachCallGoesToTheAddressStoredWhenItStarts) {
    signIn();
    // The untrusted listener fails every call it gets, the trusted one
    // answers: each outcome shows which address the call went to.
    for (const char* listener : {"untrusted", "tls", "untrusted", "tls"}) {
        setBase(standIn.url(listener));
        if (std::string(listener) == "tls") {
            EXPECT_EQ(me().email, "owner@example.org");
        } else {
            EXPECT_EQ(failure(client->send<MeReply>({.path = "/v1/me", .authorized = true})).kind(), APIErrorKind::network);
        }
    }
}

TEST_F(VeltoCloudClientEngineTests, PlainHTTPGoesOnlyToThisMachine) {
    signIn();
    setBase(standIn.url("plain"));
    EXPECT_EQ(me().email, "owner@example.org");
    EXPECT_EQ(standIn.requests()[0]["problems"], Json::array());
    // A plain address of another machine is never taken from the setting, so
    // no request can carry a token there in the clear.
    setBase("http://cloud.example.org");
    EXPECT_EQ(client->baseURL(), VeltoCloudClient::defaultBaseURL);
}

TEST_F(VeltoCloudClientEngineTests, RedirectsAreFollowedOnlyWhileEachHopIsSecure) {
    signIn();
    const std::string tls = std::to_string(standIn.port("tls"));
    // Same origin: followed, token kept.
    standIn.script("GET /v1/test", Json::array({{{"status", 307}, {"headers", {{"Location", "/v1/moved"}}}}}));
    standIn.script("GET /v1/moved", Json::array({{{"status", 200}, {"body", R"({"email":"moved@example.org"})"}}}));
    EXPECT_EQ(run(test({.authorized = true})).email, "moved@example.org");
    EXPECT_NE(bearer(standIn.requestsTo("GET", "/v1/moved")[0]), "");

    // Another origin over https: followed, but the token stays behind.
    standIn.script("GET /v1/test", Json::array({{{"status", 302}, {"headers", {{"Location", "https://localhost:" + tls + "/v1/elsewhere"}}}}}));
    standIn.script("GET /v1/elsewhere", Json::array({{{"status", 200}, {"body", R"({"email":"else@example.org"})"}}}));
    EXPECT_EQ(run(test({.authorized = true})).email, "else@example.org");
    EXPECT_EQ(bearer(standIn.requestsTo("GET", "/v1/elsewhere")[0]), "");

    // Plain http to another host: refused before the hop.
    standIn.script("GET /v1/test", Json::array({{{"status", 301}, {"headers", {{"Location", "http://cloud.example.org/v1/x"}}}}}));
    EXPECT_EQ(failure(test({.authorized = true})).kind(), APIErrorKind::insecureURL);

    // Six hops are one too many.
    Json loop = Json::array();
    for (int i = 0; i < 6; ++i) loop.push_back({{"status", 302}, {"headers", {{"Location", "/v1/test"}}}});
    standIn.script("GET /v1/test", loop);
    EXPECT_EQ(failure(test()).kind(), APIErrorKind::network);
}

TEST_F(VeltoCloudClientEngineTests, WithoutAnAccessTokenNothingIsSent) {
    EXPECT_EQ(failure(client->send<MeReply>({.path = "/v1/me", .authorized = true})).kind(), APIErrorKind::notSignedIn);
    EXPECT_EQ(standIn.requests(), Json::array());
}

TEST_F(VeltoCloudClientEngineTests, NoIssuedTokenAppearsInAnyErrorText) {
    std::vector<std::string> texts;
    auto collect = [&](auto work) {
        try {
            run(std::move(work));
        } catch (const std::exception& error) {
            texts.emplace_back(error.what());
        }
    };
    signIn();
    standIn.command({{"op", "revoke"}});
    standIn.script("POST /v1/auth/refresh", Json::array({{{"status", 500}, {"body", "no"}}}));
    collect(client->send<MeReply>({.path = "/v1/me", .authorized = true, .retryOnUnauthorized = true}));
    collect(client->send<MeReply>({.path = "/v1/me", .authorized = true}));
    setBase(standIn.url("untrusted"));
    collect(client->send<MeReply>({.path = "/v1/me", .authorized = true}));
    setBase(standIn.url());
    standIn.script("POST /v1/auth/refresh", Json::array({{{"status", 401}}}));
    collect(client->refreshAndRetry());
    collect(client->send<MeReply>({.path = "/v1/me", .authorized = true}));
    ASSERT_EQ(texts.size(), 5u);
    const Json stats = standIn.stats();
    ASSERT_FALSE(stats["issued"].empty());
    for (const Json& token : stats["issued"]) {
        for (const std::string& text : texts) EXPECT_EQ(text.find(token.get<std::string>()), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace velto::test
