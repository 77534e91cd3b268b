#pragma once

#include <optional>
#include <string>

namespace velto {

// Why a local X server refused a client. Xlib only prints the server's
// reason on standard error when XOpenDisplay fails, so after such a failure
// this repeats the connection set-up the way Xlib made it (the same socket,
// the same MIT-MAGIC-COOKIE-1 entry of $XAUTHORITY) and reads the answer.
//
// The reason, as one printable line, when the server answered the set-up
// with a refusal (failed, or more authentication wanted). Nothing when the
// name is not a local display, no server answers on its socket, or the
// server accepts: then the failure was not a refusal.
std::optional<std::string> x11SetupRefusal(const std::string& displayName);

}  // namespace velto
