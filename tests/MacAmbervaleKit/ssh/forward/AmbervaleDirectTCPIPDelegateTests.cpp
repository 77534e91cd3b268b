#include "MacAmbervaleKit/ssh/forward/AmbervaleDirectTCPIPDelegate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "MacAmbervaleKit/ssh/forward/ForwardTestSupport.hpp"

namespace velto::test::forward {
namespace {

using namespace std::chrono_literals;

TEST(AmbervaleDirectTCPIPDelegate, LogsTheRequestAndTheConnectedTarget) {
    LogCapture log;
    UniqueFd listener = listenLoopback();
    const std::string target = "127.0.0.1:" + std::to_string(localPort(listener.get()));
    AmbervaleDirectTCPIPDelegate delegate;
    AmbervaleDirectTCPIPDelegate::Request request{"127.0.0.1", localPort(listener.get()), "alice"};

    auto outcome = delegate.connectTarget(request);
    ASSERT_TRUE(outcome.connected()) << outcome.failure;
    delegate.reportConnected(request);
    const std::string text = log.text();
    EXPECT_NE(text.find("[ssh] direct-tcpip \u2192 " + target + " user=alice\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[ssh] direct-tcpip connected " + target + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("direct-tcpip FAIL"), std::string::npos) << text;
}

TEST(AmbervaleDirectTCPIPDelegate, FailuresAreLoggedWithTheTargetAsRequested) {
    auto [reserved, closed] = closedPort();
    struct Case {
        std::string host;
        long long port;
        std::string line;
    };
    const Case cases[] = {
        {"127.0.0.1", closed, "direct-tcpip FAIL 127.0.0.1:" + std::to_string(closed) + ": Connection refused\n"},
        {"127.0.0.1", 70000, "direct-tcpip FAIL 127.0.0.1:70000: port 70000 is out of range\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        AmbervaleDirectTCPIPDelegate delegate;
        auto outcome = delegate.connectTarget({c.host, c.port, std::nullopt});
        EXPECT_FALSE(outcome.connected());
        const std::string text = log.text();
        EXPECT_NE(text.find("direct-tcpip \u2192 " + c.host + ":" + std::to_string(c.port) + " user=?\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        EXPECT_EQ(text.find("direct-tcpip connected"), std::string::npos) << text;
    }
}

TEST(AmbervaleDirectTCPIPDelegate, AnUnansweredTargetFailsAfterTheConnectTimeOut) {
    LogCapture log;
    const auto target = unansweredTarget();
    const auto port = target.port;
    AmbervaleDirectTCPIPDelegate delegate(250ms);
    auto outcome = delegate.connectTarget({"127.0.0.1", port, "bob"});
    EXPECT_FALSE(outcome.connected());
    EXPECT_TRUE(log.contains("direct-tcpip FAIL 127.0.0.1:" + std::to_string(port) + ": Connection timed out\n"));
}

}  // namespace
}  // namespace velto::test::forward
