#pragma once

#include <filesystem>
#include <string>

namespace velto {

// The one log of the host: "ambervale.log" in the Logs folder of the
// application folder, one line per call
// "<ISO-8601 time> [<category>] <message>\n", mirrored to the system log.
// Lines are stamped on the caller's thread and written on the logger's own
// thread; logging never blocks its caller and never fails.
class AmbervaleFileLogger {
public:
    static void logLine(const std::string& message, const std::string& category);
};

}  // namespace velto
