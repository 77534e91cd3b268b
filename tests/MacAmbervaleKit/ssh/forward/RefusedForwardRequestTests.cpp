#include "MacAmbervaleKit/ssh/forward/RefusedForwardRequest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto {
namespace {

// libssh's detail lines as its log callback hands them over: the function
// that wrote the line, and the line with that function's name in front.
struct DetailCase {
    std::string function;
    std::string text;
    std::optional<std::string> globalRequest;
    std::optional<std::string> channelType;
};

TEST(RefusedForwardRequest, NamesWhatLibsshRefusedOrIsAskedToOpenFromItsDetailLines) {
    const std::string longName(200, 'n');
    const DetailCase cases[] = {
        {"ssh_packet_global_request",
         "ssh_packet_global_request: UNKNOWN SSH_MSG_GLOBAL_REQUEST streamlocal-forward@openssh.com, want_reply = 1",
         "streamlocal-forward@openssh.com", std::nullopt},
        {"ssh_packet_global_request",
         "ssh_packet_global_request: UNKNOWN SSH_MSG_GLOBAL_REQUEST " + longName + ", want_reply = 0",
         std::string(80, 'n'), std::nullopt},
        {"ssh_packet_global_request", "ssh_packet_global_request: Received SSH_MSG_GLOBAL_REQUEST packet",
         std::nullopt, std::nullopt},
        // OpenSSH's client announces with it that no further session follows.
        {"ssh_packet_global_request",
         "ssh_packet_global_request: UNKNOWN SSH_MSG_GLOBAL_REQUEST no-more-sessions@openssh.com, want_reply = 0",
         std::nullopt, std::nullopt},
        {"ssh_packet_channel_open",
         "ssh_packet_channel_open: Clients wants to open a direct-streamlocal@openssh.com channel", std::nullopt,
         "direct-streamlocal@openssh.com"},
        {"ssh_packet_channel_open", "ssh_packet_channel_open: Clients wants to open a session channel",
         std::nullopt, "session"},
        // The same words from another function say nothing about a request.
        {"ssh_packet_socket_callback", "UNKNOWN SSH_MSG_GLOBAL_REQUEST x, wants to open a y channel", std::nullopt,
         std::nullopt},
        {"ssh_packet_global_request", "UNKNOWN SSH_MSG_GLOBAL_REQUEST , want_reply = 1", std::nullopt,
         std::nullopt},
        // Names that hold the line's own words end where its exact end begins.
        {"ssh_packet_global_request",
         "ssh_packet_global_request: UNKNOWN SSH_MSG_GLOBAL_REQUEST a, want_reply = 0, want_reply = 1",
         "a, want_reply = 0", std::nullopt},
        {"ssh_packet_channel_open",
         "ssh_packet_channel_open: Clients wants to open a direct-streamlocal@openssh.com channel x channel",
         std::nullopt, "direct-streamlocal@openssh.com channel x"},
        {"ssh_packet_channel_open", "ssh_packet_channel_open: Clients wants to open a two words channel",
         std::nullopt, "two words"},
        {"ssh_packet_channel_open", "ssh_packet_channel_open: Clients wants to open a session channel ", std::nullopt,
         std::nullopt},
        // A line cut at libssh's limit names nothing.
        {"ssh_packet_global_request",
         ("ssh_packet_global_request: UNKNOWN SSH_MSG_GLOBAL_REQUEST x, want_reply = 0" + std::string(1100, 'p'))
             .substr(0, 1023),
         std::nullopt, std::nullopt},
        {"ssh_packet_channel_open",
         ("ssh_packet_channel_open: Clients wants to open a " + std::string(1100, 'p')).substr(0, 1015) + " channel",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RefusedForwardRequest::refusedGlobalRequest(c.function, c.text), c.globalRequest) << c.text;
        EXPECT_EQ(RefusedForwardRequest::openedChannelType(c.function, c.text), c.channelType) << c.text;
    }
}

// OpenSSH's client says at each login that no further session follows: told
// by the request's exact name alone, in a whole line.
TEST(RefusedForwardRequest, KnowsOpenSSHsNoMoreSessionsNotice) {
    constexpr const char* kFunction = "ssh_packet_global_request";
    auto line = [&](const std::string& name, const char* reply) {
        return std::string(kFunction) + ": UNKNOWN SSH_MSG_GLOBAL_REQUEST " + name + ", want_reply = " + reply;
    };
    struct Case {
        std::string function;
        std::string text;
        bool notice;
    };
    const Case cases[] = {
        {kFunction, line("no-more-sessions@openssh.com", "0"), true},
        {kFunction, line("no-more-sessions@openssh.com", "1"), true},
        {kFunction, line("x-no-more-sessions@openssh.com", "0"), false},
        {kFunction, line("no-more-sessions@openssh.com, want_reply = 0", "0"), false},
        {kFunction, line("streamlocal-forward@openssh.com", "1"), false},
        {"ssh_packet_channel_open", line("no-more-sessions@openssh.com", "0"), false},
        {kFunction, line("no-more-sessions@openssh.com", "0").substr(0, 84), false},
        {kFunction, (line("no-more-sessions@openssh.com", "0") + std::string(1100, 'p')).substr(0, 1023), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RefusedForwardRequest::isNoMoreSessionsNotice(c.function, c.text), c.notice) << c.text;
        // The notice is heard, never logged as a refusal.
        if (c.notice) {
            EXPECT_EQ(RefusedForwardRequest::refusedGlobalRequest(c.function, c.text), std::nullopt);
        }
    }
}

TEST(RefusedForwardRequest, KnowsTheWarningLibsshWritesAfterEveryGlobalRequestItTurnsAway) {
    EXPECT_TRUE(RefusedForwardRequest::isGlobalRefusalWarning(
        "ssh_packet_global_request", "ssh_packet_global_request: Invalid SSH_MSG_GLOBAL_REQUEST packet"));
    EXPECT_FALSE(RefusedForwardRequest::isGlobalRefusalWarning(
        "ssh_packet_global_request", "ssh_packet_global_request: Received SSH_MSG_GLOBAL_REQUEST packet"));
    EXPECT_FALSE(RefusedForwardRequest::isGlobalRefusalWarning(
        "ssh_packet_userauth_request", "Invalid SSH_MSG_GLOBAL_REQUEST packet"));
}

TEST(RefusedForwardRequest, TheLogLineNamesTheRequestAndWhyItIsRefused) {
    EXPECT_EQ(RefusedForwardRequest::logLine("direct-streamlocal@openssh.com"),
              "ssh direct-streamlocal@openssh.com refused: Unix-socket forwarding is not served");
    EXPECT_EQ(RefusedForwardRequest::logLine("streamlocal-forward@openssh.com"),
              "ssh streamlocal-forward@openssh.com refused: Unix-socket forwarding is not served");
    EXPECT_EQ(RefusedForwardRequest::logLine("tun@openssh.com"), "ssh tun@openssh.com refused: not served");
    EXPECT_EQ(RefusedForwardRequest::logLine(""),
              "ssh channel open refused type=unknown: only session, direct-tcpip and tcpip-forward are served");
}

}  // namespace
}  // namespace velto
