#include "MacAmbervaleKit/media/MediaHTTPRouter.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"
#include "support/FakeUserDefaults.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 27823;
const std::string kAllowed = "http://127.0.0.1:5000";

class MediaHTTPRouterTests : public ::testing::Test {
protected:
    MediaHTTPRouterTests() { AmbervaleMediaHTTPOrigins::setAllowedOrigins(*defaults, {kAllowed}); }

    MediaHTTPRouter::Route route(const std::string& requestLine, const std::string& headers,
                                 const std::string& peer = PeerProofs::kOwnerPeer) {
        return router.routeMediaHTTPRequest(requestLine + "\r\nHost: 127.0.0.1:27823\r\n" + headers, peer);
    }
    MediaHTTPResponse answer(const std::string& requestLine, const std::string& headers = "") {
        auto result = route(requestLine, headers);
        const auto* answered = std::get_if<MediaHTTPRouter::Answer>(&result);
        if (!answered) {
            ADD_FAILURE() << requestLine << " was routed to a handler";
            return {};
        }
        return answered->response;
    }
    std::size_t count(const std::string& fragment) {
        const std::string text = log.text();
        std::size_t n = 0;
        for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
        return n;
    }

    test::LogCapture log;
    ManualClock clock;
    std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
    MediaHTTPRouter router{clock, defaults, kPort};
};

TEST_F(MediaHTTPRouterTests, AnswerHeadersGoOutSortedByName) {
    MediaHTTPResponse response = MediaHTTPResponse::text(200, "abc", corsHeaders("https://x.example"));
    response.headers["X-Accel-Buffering"] = "no";
    response.headers["Cache-Control"] = "no-store";
    response.headers["Connection"] = "keep-alive";
    EXPECT_EQ(response.bytes(),
              "HTTP/1.1 200 OK\r\n"
              "Access-Control-Allow-Origin: https://x.example\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: close\r\n"
              "Content-Length: 3\r\n"
              "Content-Type: text/plain\r\n"
              "Vary: Origin\r\n"
              "X-Accel-Buffering: no\r\n"
              "\r\nabc");
}

// A process that is not the owner's writes whatever headers it likes: with
// no Origin, an allowed one, or a browser's marks, it is refused the same way.
TEST_F(MediaHTTPRouterTests, OnlyTheOwnersOwnProcessesGetInWhateverTheySend) {
    const std::vector<std::string> strangers{"local:teammate:mate", "local:uid:1001", "local:unknown:7", "relay",
                                             "bridge", "192.168.1.20", ""};
    const std::vector<std::string> headers{"", "Origin: " + kAllowed, "Sec-Fetch-Site: none",
                                           "Sec-Fetch-Site: same-origin\r\nReferer: " + kAllowed + "/page.html"};
    for (const auto& path : {"/media/h264.sse?target=disp:1", "/media/shot.png", "/media/sessions", "/nowhere"}) {
        for (const auto& header : headers) {
            EXPECT_FALSE(std::holds_alternative<MediaHTTPRouter::Answer>(route(std::string("GET ") + path, header)) &&
                         std::string(path) != "/nowhere")
                << "the owner's " << path << " " << header;
            for (const auto& peer : strangers) {
                for (const char* method : {"GET ", "OPTIONS "}) {
                    auto result = route(method + std::string(path) + " HTTP/1.1", header, peer);
                    ASSERT_TRUE(std::holds_alternative<MediaHTTPRouter::Answer>(result)) << peer << " " << path;
                    const auto& response = std::get<MediaHTTPRouter::Answer>(result).response;
                    EXPECT_EQ(response.status, 403) << peer << " " << path << " " << header;
                    EXPECT_EQ(response.body, "origin not allowed\n") << peer;
                    EXPECT_EQ(response.headers, (std::map<std::string, std::string>{{"Vary", "Origin"}})) << peer;
                }
            }
        }
    }
    // Many refusals, one line per 2 s.
    EXPECT_EQ(count("media http 403 /media/h264.sse peer=\"local:teammate:mate\" is not one of the owner's processes"),
              1u);
    EXPECT_EQ(count("is not one of the owner's processes"), 1u);
}

TEST_F(MediaHTTPRouterTests, OnlyLoopbackHostsGetInBeforeAnyOriginIsLookedAt) {
    struct Case {
        std::optional<std::string> host;
        bool admitted;
    };
    const Case cases[] = {
        {"127.0.0.1", true},     {"127.0.0.1:27823", true}, {"LOCALHOST:27823", true}, {"[::1]:27823", true},
        {"[::1]", true},         {"localhost", true},       {"127.0.0.1:80", false},   {"evil.example", false},
        {"rebind.test:27823", false}, {"127.0.0.2", false}, {"", false},               {std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::string head = "GET /nowhere HTTP/1.1\r\nOrigin: https://not-listed.example";
        if (c.host) head += "\r\nHost: " + *c.host;
        auto result = router.routeMediaHTTPRequest(head, PeerProofs::kOwnerPeer);
        const auto& response = std::get<MediaHTTPRouter::Answer>(result).response;
        if (c.admitted) {
            // Past the host check the foreign origin is what refuses it.
            EXPECT_EQ(response.body, "origin not allowed\n") << c.host.value_or("(none)");
        } else {
            EXPECT_EQ(response.status, 403) << *c.host;
            EXPECT_EQ(response.body, "host not allowed\n") << c.host.value_or("(none)");
            EXPECT_EQ(response.headers, (MediaHTTPResponse::Headers{{"Vary", "Origin"}}));
        }
    }
}

TEST_F(MediaHTTPRouterTests, OriginsAreMatchedNormalisedAndEchoedAsSent) {
    const auto response = answer("GET /nowhere HTTP/1.1", "Origin:  HTTP://127.0.0.1:5000// ");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.headers.at("Access-Control-Allow-Origin"), "HTTP://127.0.0.1:5000//");
    const auto without = answer("GET /nowhere HTTP/1.1");
    EXPECT_EQ(without.status, 404);
    EXPECT_EQ(without.headers, (MediaHTTPResponse::Headers{{"Vary", "Origin"}}));

    for (const char* method : {"GET", "OPTIONS", "POST"}) {
        const auto refused = answer(std::string(method) + " /media/sessions HTTP/1.1", "Origin: http://localhost:5000");
        EXPECT_EQ(refused.status, 403) << method;
        EXPECT_EQ(refused.body, "origin not allowed\n");
        EXPECT_FALSE(refused.headers.contains("Access-Control-Allow-Origin"));
    }
}

TEST_F(MediaHTTPRouterTests, TheAllowListIsReadAfreshAtEveryRequest) {
    EXPECT_EQ(answer("GET /x HTTP/1.1", "Origin: https://later.example").status, 403);
    AmbervaleMediaHTTPOrigins::setAllowedOrigins(*defaults, {"https://later.example/"});
    EXPECT_EQ(answer("GET /x HTTP/1.1", "Origin: https://later.example").status, 404);
    // An empty list is stored as such and reads back as the built-in one.
    AmbervaleMediaHTTPOrigins::setAllowedOrigins(*defaults, {" ", "//"});
    EXPECT_EQ(defaults->value(AmbervaleMediaHTTPOrigins::settingsKey), Json::array());
    EXPECT_EQ(router.allowedOrigins(), AmbervaleMediaHTTPOrigins::defaultOrigins());
    const std::string builtIn = AmbervaleMediaHTTPOrigins::defaultOrigins().front();
    EXPECT_EQ(answer("GET /x HTTP/1.1", "Origin: " + builtIn).status, 404);
}

// Image and script tags carry no Origin; a browser marks them cross-site.
TEST_F(MediaHTTPRouterTests, CrossSiteRequestsWithoutOriginAreJudgedByTheirReferer) {
    struct Case {
        const char* headers;
        bool admitted;
    };
    const Case cases[] = {
        {"", true},
        {"Sec-Fetch-Site: none", true},
        {"Sec-Fetch-Site: same-origin", true},
        {"Sec-Fetch-Site: cross-site", false},
        {"Sec-Fetch-Site: same-site", false},
        {"Sec-Fetch-Site: cross-site\r\nReferer: http://localhost:5001/page.html", false},
        {"Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:5000/page.html?x#y", true},
        {"Sec-Fetch-Site: cross-site\r\nReferer: HTTP://127.0.0.1:5000", true},
        {"Sec-Fetch-Site: cross-site\r\nReferer: http://127.0.0.1:5000.evil.example/", false},
        {"Sec-Fetch-Site: cross-site\r\nReferer: not a url", false},
    };
    for (const auto& c : cases) {
        auto result = route("GET /media/shot.png HTTP/1.1", c.headers);
        if (c.admitted) {
            EXPECT_TRUE(std::holds_alternative<MediaHTTPRouter::ServeShot>(result)) << c.headers;
        } else {
            ASSERT_TRUE(std::holds_alternative<MediaHTTPRouter::Answer>(result)) << c.headers;
            const auto& response = std::get<MediaHTTPRouter::Answer>(result).response;
            EXPECT_EQ(response.status, 403) << c.headers;
            EXPECT_EQ(response.body, "origin not allowed\n") << c.headers;
        }
    }
}

TEST_F(MediaHTTPRouterTests, EchoedValuesWithControlCharactersAreRefusedAsBadRequests) {
    for (const char* headers : {"Origin: http://127.0.0.1:5000\x0bX", "Access-Control-Request-Headers: a\rSet-Cookie: x",
                                "Access-Control-Request-Headers: a\nb", "Origin: \x7f"}) {
        const auto response = answer("OPTIONS /media/sessions HTTP/1.1", headers);
        EXPECT_EQ(response.status, 400) << escapedForLog(headers);
        EXPECT_EQ(response.body, "bad request\n");
    }
}

TEST_F(MediaHTTPRouterTests, PreflightsAnswerWithTheirExactHeaders) {
    struct Case {
        const char* extra;
        const char* allowHeaders;
        bool privateNetwork;
    };
    const Case cases[] = {
        {"", "*", false},
        {"\r\nAccess-Control-Request-Headers: x-custom, content-type", "x-custom, content-type", false},
        {"\r\nAccess-Control-Request-Headers:", "", false},
        {"\r\nAccess-Control-Request-Private-Network: TRUE", "*", false},
        {"\r\nAccess-Control-Request-Private-Network: true", "*", true},
    };
    for (const auto& c : cases) {
        const auto response = answer("OPTIONS /anything HTTP/1.1", "Origin: " + kAllowed + c.extra);
        std::string expected =
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Headers: " + std::string(c.allowHeaders) + "\r\n"
            "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
            "Access-Control-Allow-Origin: " + kAllowed + "\r\n";
        if (c.privateNetwork) expected += "Access-Control-Allow-Private-Network: true\r\n";
        expected += "Access-Control-Max-Age: 600\r\nConnection: close\r\nContent-Length: 0\r\nVary: Origin\r\n\r\n";
        EXPECT_EQ(response.bytes(), expected) << c.extra;
    }
}

TEST_F(MediaHTTPRouterTests, RoutesAreExactAndOnlyGetReachesThem) {
    EXPECT_EQ(answer("GET /Media/Sessions HTTP/1.1").body,
              "try /media/h264.sse[?tier=quality][&target=sim:<udid>], /media/shot.png[?udid=<udid>] or "
              "/media/sessions[?view=capacity]\n");
    for (const char* method : {"POST", "HEAD", "PUT"}) {
        const auto response = answer(std::string(method) + " /media/sessions HTTP/1.1");
        EXPECT_EQ(response.status, 405) << method;
        EXPECT_EQ(response.reason, "Method Not Allowed");
        EXPECT_EQ(response.body, "use GET\n");
    }
    EXPECT_EQ(answer("GET").status, 400);

    auto stream = route("get /media/h264.sse?TIER=quality&tier=low&target=sim%3AABC", "Origin: " + kAllowed);
    const auto& open = std::get<MediaHTTPRouter::OpenStream>(stream);
    EXPECT_EQ(open.origin, kAllowed);
    EXPECT_EQ(open.tier, "quality");
    EXPECT_EQ(open.target, "sim:ABC");
    auto sessions = route("GET /media/sessions?view=Capacity HTTP/1.1", "");
    EXPECT_EQ(std::get<MediaHTTPRouter::ServeSessions>(sessions).view, "Capacity");
    auto shot = route("GET /media/shot.png HTTP/1.1", "");
    EXPECT_EQ(std::get<MediaHTTPRouter::ServeShot>(shot).udid, std::nullopt);
}

TEST_F(MediaHTTPRouterTests, RefusalsAreLoggedAtMostOncePerTwoSeconds) {
    auto refuseOrigin = [&] { answer("GET /media/h264.sse HTTP/1.1", "Origin: https://evil.example"); };
    refuseOrigin();
    clock.advance(1s);
    refuseOrigin();
    clock.advance(1s);  // exactly 2 s after the logged one: not more than 2 s
    refuseOrigin();
    EXPECT_EQ(count("not in allowlist"), 1u);
    clock.advance(500ms);
    refuseOrigin();
    EXPECT_EQ(count("[media] media http 403 /media/h264.sse origin=\"https://evil.example\" not in allowlist\n"), 2u);

    for (int i = 0; i < 3; ++i) router.routeMediaHTTPRequest("GET /media/sessions HTTP/1.1\r\nHost: evil\r\n.example", PeerProofs::kOwnerPeer);
    EXPECT_EQ(count("[media] media http 403 /media/sessions host=\"evil\" not loopback\n"), 1u);
    router.routeMediaHTTPRequest("GET /x\x1b[2J HTTP/1.1", PeerProofs::kOwnerPeer);
    clock.advance(3s);
    router.routeMediaHTTPRequest("GET /x\x1b[2J HTTP/1.1\r\nHost: a\tb", PeerProofs::kOwnerPeer);
    EXPECT_EQ(count("media http 403 /x\\x1b[2J host=\"a\\tb\" not loopback"), 1u);
}

}  // namespace
}  // namespace velto
