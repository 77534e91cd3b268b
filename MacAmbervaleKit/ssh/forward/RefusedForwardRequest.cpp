#include "MacAmbervaleKit/ssh/forward/RefusedForwardRequest.hpp"

#include "MacAmbervaleKit/ssh/EngineDetailLine.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// A client chooses these names: they are cut short before they reach a log line.
constexpr std::size_t kNameCharacters = 80;

// The name in "UNKNOWN SSH_MSG_GLOBAL_REQUEST <name>, want_reply = <n>", as
// the client sent it; it may hold commas and the line's own words.
std::optional<std::string_view> unknownGlobalRequest(std::string_view function, std::string_view text) {
    auto line = EngineDetailLine::of(function, text, "ssh_packet_global_request");
    if (!line || !line->takeFront("UNKNOWN SSH_MSG_GLOBAL_REQUEST ") || !line->takeNumberBack() ||
        !line->takeBack(", want_reply = ") || line->rest().empty()) {
        return std::nullopt;
    }
    return line->rest();
}

}  // namespace

std::optional<std::string> RefusedForwardRequest::refusedGlobalRequest(std::string_view function,
                                                                       std::string_view text) {
    const auto name = unknownGlobalRequest(function, text);
    // The notice is heard, not refused (isNoMoreSessionsNotice).
    if (!name || *name == kNoMoreSessions) return std::nullopt;
    return UnicodeText::characterPrefix(*name, kNameCharacters);
}

bool RefusedForwardRequest::isNoMoreSessionsNotice(std::string_view function, std::string_view text) {
    return unknownGlobalRequest(function, text) == kNoMoreSessions;
}

bool RefusedForwardRequest::isGlobalRefusalWarning(std::string_view function, std::string_view text) {
    return function == "ssh_packet_global_request" &&
           text.find("Invalid SSH_MSG_GLOBAL_REQUEST packet") != std::string_view::npos;
}

std::optional<std::string> RefusedForwardRequest::openedChannelType(std::string_view function,
                                                                    std::string_view text) {
    auto line = EngineDetailLine::of(function, text, "ssh_packet_channel_open");
    if (!line || !line->takeFront("Clients wants to open a ") || !line->takeBack(" channel") ||
        line->rest().empty()) {
        return std::nullopt;
    }
    return UnicodeText::characterPrefix(line->rest(), kNameCharacters);
}

std::string RefusedForwardRequest::logLine(std::string_view name) {
    if (name.empty()) return "ssh channel open refused type=unknown: only session, direct-tcpip and tcpip-forward are served";
    if (name.find("streamlocal") != std::string_view::npos) {
        return "ssh " + std::string(name) + " refused: Unix-socket forwarding is not served";
    }
    return "ssh " + std::string(name) + " refused: not served";
}

}  // namespace velto
