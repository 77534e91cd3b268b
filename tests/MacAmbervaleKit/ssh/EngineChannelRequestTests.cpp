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
    };
    for (const auto& c : cases) {
        const auto request = EngineChannelRequest::fromDetailLine(c.function, c.text);
        EXPECT_EQ(request, c.request) << c.text;
        EXPECT_EQ(request && EngineChannelRequest::isEndOfWrite(*request), c.endOfWrite) << c.text;
    }
}

}  // namespace
}  // namespace velto
