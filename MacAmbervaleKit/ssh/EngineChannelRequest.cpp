#include "MacAmbervaleKit/ssh/EngineChannelRequest.hpp"

#include "MacAmbervaleKit/ssh/EngineDetailLine.hpp"

namespace velto {

// libssh writes "Received a <name> channel_request for channel (<local>:<remote>)
// (want_reply=<0|1>)". The name is the client's and may hold spaces and the
// line's own words: it ends where the exact end of the line begins.
std::optional<EngineChannelRequest::Named> EngineChannelRequest::fromDetailLine(std::string_view function,
                                                                                std::string_view text) {
    auto line = EngineDetailLine::of(function, text, "ssh_message_handle_channel_request");
    if (!line || !line->takeFront("Received a ")) return std::nullopt;
    bool wantsReply = false;
    if (line->takeBack(" (want_reply=1)")) {
        wantsReply = true;
    } else if (!line->takeBack(" (want_reply=0)")) {
        return std::nullopt;
    }
    if (!line->takeBack(")") || !line->takeNumberBack() || !line->takeBack(":") || !line->takeNumberBack() ||
        !line->takeBack(" channel_request for channel (") || line->rest().empty()) {
        return std::nullopt;
    }
    return Named{std::string(line->rest()), wantsReply};
}

bool EngineChannelRequest::isEndOfWrite(const Named& request) {
    return request.name == kEndOfWrite && !request.wantsReply;
}

}  // namespace velto
