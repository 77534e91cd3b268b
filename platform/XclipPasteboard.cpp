#include "platform/XclipPasteboard.hpp"

#include <chrono>
#include <cstdlib>

#include "platform/ProcessRunner.hpp"
#include "platform/ShellStatus.hpp"

namespace velto {
namespace {

// xclip takes the text and hands the selection to a child of its own at
// once; a display that does not answer must not hold the caller.
constexpr std::chrono::seconds kXclipTimeLimit{5};

}  // namespace

XclipPasteboard::XclipPasteboard(std::string display, LogSink log) : display_(std::move(display)), log_(std::move(log)) {}

std::string XclipPasteboard::environmentDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

void XclipPasteboard::setString(const std::string& text) {
    if (display_.empty()) {
        log_("clipboard unavailable: no display", "pasteboard");
        return;
    }
    auto environment = ProcessRunner::inheritedEnvironment();
    environment["DISPLAY"] = display_;
    const ProcessRequest request{.argv = {"xclip", "-selection", "clipboard", "-in"},
                                 .environment = std::move(environment),
                                 .standardInput = text,
                                 .timeout = kXclipTimeLimit,
                                 // The child that serves the selection keeps
                                 // the output pipes; it writes nothing on them.
                                 .readAfterExit = std::chrono::milliseconds(0),
                                 .keptBytesPerStream = 4096};
    ProcessResult result;
    try {
        result = ProcessRunner::shared().run(request);
    } catch (const ProcessLaunchError& error) {
        log_(std::string("clipboard copy failed: ") + error.what(), "pasteboard");
        return;
    }
    if (result.timedOut) {
        log_("clipboard copy failed: " + ProcessRunner::timeLimitMessage(request), "pasteboard");
    } else if (!result.succeeded()) {
        log_("clipboard copy failed: xclip exited with status " + std::to_string(shellStatus(result)), "pasteboard");
    }
}

}  // namespace velto
