#include "MacAmbervaleKit/ssh/forward/RefusedForwardRequest.hpp"

#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// A client chooses these names: they are cut short before they reach a log line.
constexpr std::size_t kNameCharacters = 80;

// The text between `before` and the first of `ends` after it.
std::optional<std::string> nameAfter(std::string_view text, std::string_view before, std::string_view ends) {
    const auto start = text.find(before);
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start + before.size());
    const auto end = text.find_first_of(ends);
    const std::string_view name = text.substr(0, end);
    if (name.empty()) return std::nullopt;
    return UnicodeText::characterPrefix(name, kNameCharacters);
}

}  // namespace

std::optional<std::string> RefusedForwardRequest::refusedGlobalRequest(std::string_view function,
                                                                       std::string_view text) {
    if (function != "ssh_packet_global_request") return std::nullopt;
    auto name = nameAfter(text, "UNKNOWN SSH_MSG_GLOBAL_REQUEST ", ",");
    // OpenSSH's client says with it that it opens no further session and
    // wants no answer: nothing it asked for is turned away.
    if (name == "no-more-sessions@openssh.com") return std::nullopt;
    return name;
}

bool RefusedForwardRequest::isGlobalRefusalWarning(std::string_view function, std::string_view text) {
    return function == "ssh_packet_global_request" &&
           text.find("Invalid SSH_MSG_GLOBAL_REQUEST packet") != std::string_view::npos;
}

std::optional<std::string> RefusedForwardRequest::openedChannelType(std::string_view function,
                                                                    std::string_view text) {
    if (function != "ssh_packet_channel_open") return std::nullopt;
    return nameAfter(text, "wants to open a ", " ");
}

std::string RefusedForwardRequest::logLine(std::string_view name) {
    if (name.empty()) return "ssh channel open refused type=unknown: only session, direct-tcpip and tcpip-forward are served";
    if (name.find("streamlocal") != std::string_view::npos) {
        return "ssh " + std::string(name) + " refused: Unix-socket forwarding is not served";
    }
    return "ssh " + std::string(name) + " refused: not served";
}

}  // namespace velto
