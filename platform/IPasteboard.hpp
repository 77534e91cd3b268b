#pragma once

#include <string>

namespace velto {

// The desktop's clipboard, as far as the host uses it: replace what it holds
// with one plain text. The call may start a helper program and wait for it,
// so callers run it away from the main actor.
class IPasteboard {
public:
    virtual ~IPasteboard() = default;

    // Clears the clipboard and puts text on it. Never throws: a desktop
    // without a clipboard is reported in the log, not to the caller.
    virtual void setString(const std::string& text) = 0;
};

}  // namespace velto
