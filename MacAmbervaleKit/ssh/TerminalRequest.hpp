#pragma once

#include <string>

namespace velto {

// What a client's pty-req asked for on a session channel: the terminal type
// its programs should assume and the window it shows them.
struct TerminalRequest {
    std::string term;  // "xterm-256color"; empty when the client named none
    int columns = 0;   // 0: the client did not say
    int rows = 0;

    bool hasSize() const { return columns > 0 && rows > 0; }
};

}  // namespace velto
