#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// A channel request libssh does not know hands the host only "unknown": its
// name is in libssh's detail line alone, written just before libssh passes
// the request on, on the same thread. The connection reads those lines while
// a channel runs a command or a shell, so that it can tell the one such
// request it serves from the rest.
namespace EngineChannelRequest {

// The client's output stopped taking data (`ssh host cmd | head`): the
// command's standard output has no reader left. OpenSSH's client sends it
// without asking for a reply.
inline constexpr std::string_view kEndOfWrite = "eow@openssh.com";

struct Named {
    std::string name;
    bool wantsReply = false;
    bool operator==(const Named&) const = default;
};

// The channel request a detail line (the function that wrote it and its
// text) tells of, when it tells of one.
std::optional<Named> fromDetailLine(std::string_view function, std::string_view text);

// Whether the request is the client's end of output, as OpenSSH sends it.
bool isEndOfWrite(const Named& request);

}  // namespace EngineChannelRequest
}  // namespace velto
