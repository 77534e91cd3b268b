#include "MacAmbervaleKit/ssh/EngineChannelRequest.hpp"

namespace velto {

// libssh writes "Received a <name> channel_request for channel (<local>:<remote>)
// (want_reply=<0|1>)". The name is the client's and may hold spaces, so it
// ends at the last marker.
std::optional<EngineChannelRequest::Named> EngineChannelRequest::fromDetailLine(std::string_view function,
                                                                                std::string_view text) {
    if (function != "ssh_message_handle_channel_request") return std::nullopt;
    constexpr std::string_view before = "Received a ";
    constexpr std::string_view after = " channel_request for channel (";
    constexpr std::string_view reply = "(want_reply=";
    const auto start = text.find(before);
    const auto end = text.rfind(after);
    const auto flag = text.rfind(reply);
    if (start == std::string_view::npos || end == std::string_view::npos || flag == std::string_view::npos ||
        end <= start + before.size() || flag < end || flag + reply.size() >= text.size()) {
        return std::nullopt;
    }
    const std::string_view name = text.substr(start + before.size(), end - start - before.size());
    return Named{std::string(name), text[flag + reply.size()] != '0'};
}

bool EngineChannelRequest::isEndOfWrite(const Named& request) {
    return request.name == kEndOfWrite && !request.wantsReply;
}

}  // namespace velto
