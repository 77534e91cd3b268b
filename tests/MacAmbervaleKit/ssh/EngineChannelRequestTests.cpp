#include "MacAmbervaleKit/ssh/EngineChannelRequest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velto {
namespace {

// libssh's detail lines as its log callback hands them over: the function
// that wrote the line, and the line with that function's name in front.
struct RequestLineCase {
    std::string function;
    std::string text;
    std::optional<EngineChannelRequest::Named> request;
    bool endOfWrite;
};

TEST(EngineChannelRequest, NamesTheChannelRequestOfADetailLineAndKnowsTheClientsEndOfOutput) {
    constexpr const char* kFunction = "ssh_message_handle_channel_request";
    auto line = [&](const std::string& name, const char* reply) {
        return std::string(kFunction) + ": Received a " + name + " channel_request for channel (43:0) (want_reply=" +
               reply + ")";
    };
    const RequestLineCase cases[] = {
        {kFunction, line("eow@openssh.com", "0"), EngineChannelRequest::Named{"eow@openssh.com", false}, true},
        // Other requests libssh does not know: a break (~B), PuTTY's window
        // probe, and a name that ends like the one served.
        {kFunction, line("break", "0"), EngineChannelRequest::Named{"break", false}, false},
        {kFunction, line("winadj@putty.projects.tartarus.org", "1"),
         EngineChannelRequest::Named{"winadj@putty.projects.tartarus.org", true}, false},
        {kFunction, line("x-eow@openssh.com", "0"), EngineChannelRequest::Named{"x-eow@openssh.com", false}, false},
        // The served name asking for a reply is not OpenSSH's request.
        {kFunction, line("eow@openssh.com", "1"), EngineChannelRequest::Named{"eow@openssh.com", true}, false},
        // A client's name may hold the line's own words: it ends at the last.
        {kFunction, line("a channel_request for channel (1:1) (want_reply=0) b", "1"),
         EngineChannelRequest::Named{"a channel_request for channel (1:1) (want_reply=0) b", true}, false},
        // The same words from another function say nothing about a request.
        {"ssh_packet_socket_callback", line("eow@openssh.com", "0"), std::nullopt, false},
        {kFunction, std::string(kFunction) + ": Received a  channel_request for channel (43:0) (want_reply=0)",
         std::nullopt, false},
        {kFunction, std::string(kFunction) + ": Received a eow@openssh.com channel_request for channel (43:0)",
         std::nullopt, false},
        // Names with spaces, and names that hold the line's own words:
        // the name ends where the line's exact end begins.
        {kFunction, line("eow@openssh.com channel_request for channel (0:0) (want_reply=0)", "0"),
         EngineChannelRequest::Named{"eow@openssh.com channel_request for channel (0:0) (want_reply=0)", false},
         false},
        {kFunction, line("eow@openssh.com (want_reply=0)", "0"),
         EngineChannelRequest::Named{"eow@openssh.com (want_reply=0)", false}, false},
        {kFunction, line("two words", "0"), EngineChannelRequest::Named{"two words", false}, false},
        // Channel numbers as libssh prints them, up to an int's ten digits
        // and its sign; anything else after the name is no line of libssh.
        {kFunction,
         std::string(kFunction) + ": Received a eow@openssh.com channel_request for channel (2147483647:-1) "
                                  "(want_reply=0)",
         EngineChannelRequest::Named{"eow@openssh.com", false}, true},
        {kFunction,
         std::string(kFunction) + ": Received a eow@openssh.com channel_request for channel (12345678901:0) "
                                  "(want_reply=0)",
         std::nullopt, false},
        {kFunction, line("eow@openssh.com", "0") + " ", std::nullopt, false},
        {kFunction, line("eow@openssh.com", "2"), std::nullopt, false},
        {kFunction, std::string(kFunction) + ": Received a eow@openssh.com channel_request for channel (:0) (want_reply=0)",
         std::nullopt, false},
        {kFunction, "Received a eow@openssh.com channel_request for channel (43:0) (want_reply=0)", std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        const auto request = EngineChannelRequest::fromDetailLine(c.function, c.text);
        EXPECT_EQ(request, c.request) << c.text;
        EXPECT_EQ(request && EngineChannelRequest::isEndOfWrite(*request), c.endOfWrite) << c.text;
    }
}

// libssh formats a line into 1,024 bytes: a request whose name is long
// enough is cut short, and the end of what is left is the client's. A name
// that carries the line's wording is then never taken for the request it
// names, wherever the cut falls.
TEST(EngineChannelRequest, ALineCutAtLibsshsLimitNamesNoRequest) {
    constexpr const char* kFunction = "ssh_message_handle_channel_request";
    constexpr std::size_t kLibsshLine = 1024;
    const std::string front = std::string(kFunction) + ": Received a ";
    const std::string wording = "eow@openssh.com channel_request for channel (0:0) (want_reply=0)";
    // The line libssh hands over for a request name: what fits with its NUL.
    auto handedOver = [&](const std::string& name) {
        const std::string whole = front + name + " channel_request for channel (43:0) (want_reply=0)";
        return whole.substr(0, kLibsshLine - 1);
    };
    const std::string cut[] = {
        // The wording first, padded past the limit: the line ends in padding.
        handedOver(wording + std::string(1100, 'p')),
        // Padded so that the cut falls right after the wording: the line
        // ends as libssh's own would.
        handedOver(std::string(kLibsshLine - 1 - front.size() - wording.size(), 'p') + wording + "tail"),
        // The wording with a channel number as long as needed to reach the
        // cut: only "eow@openssh.com" stands before its marker.
        handedOver("eow@openssh.com channel_request for channel (" +
                   std::string(kLibsshLine - 1 - front.size() - wording.size() + 1, '0') + ":0) (want_reply=0)x"),
    };
    for (const auto& text : cut) {
        ASSERT_EQ(text.size(), kLibsshLine - 1);
        EXPECT_EQ(EngineChannelRequest::fromDetailLine(kFunction, text), std::nullopt) << text;
    }
    // One byte shorter is a whole line, read as any other.
    const std::string end = " channel_request for channel (43:0) (want_reply=0)";
    const std::string name(kLibsshLine - 2 - front.size() - end.size(), 'n');
    const std::string longest = front + name + end;
    ASSERT_EQ(longest.size(), kLibsshLine - 2);
    EXPECT_EQ(EngineChannelRequest::fromDetailLine(kFunction, longest), (EngineChannelRequest::Named{name, false}));
}

}  // namespace
}  // namespace velto
