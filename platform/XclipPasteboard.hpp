#pragma once

#include <string>

#include "platform/IPasteboard.hpp"
#include "platform/LogSink.hpp"

namespace velto {

// The X11 clipboard through xclip. The text goes to xclip's standard input
// only, never its arguments, so a secret in it (the pairing PIN) shows in no
// process list. xclip forks a child that stays behind to serve the
// selection; the call returns as soon as the first xclip has taken the text,
// without waiting for that child, and within a few seconds whatever the
// display does (a copy that takes longer is ended and logged).
// Without a display there is no clipboard: the call writes a log line.
class XclipPasteboard final : public IPasteboard {
public:
    // display: the X display to use, "" for none.
    XclipPasteboard(std::string display, LogSink log);

    // The display of this process's environment ($DISPLAY).
    static std::string environmentDisplay();

    void setString(const std::string& text) override;

private:
    std::string display_;
    LogSink log_;
};

}  // namespace velto
