#pragma once

#include <span>

#include <string>
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// "logs.report": a client's line in the host's log, or a report file in the
// Logs folder. The logger escapes control characters, so a client's text
// stays on its one line; a report that could not be written is answered
// with an error, never with success.
class AmbervaleAgentLogMethods {
public:
    // The methods this group serves, for the dispatcher's table.
    static std::span<const AmbervaleAgentMethodEntry> methods();

    static constexpr std::size_t kMessageLimit = 4000;
    static constexpr std::size_t kReportLimit = 262144;
    static constexpr std::size_t kCategoryLimit = 32;
    static constexpr std::size_t kTitleLimit = 80;

    // Unicode upper-casing of a level ("warn" becomes "WARN").
    static std::string uppercased(const std::string& text);
    static bool isReportCategory(const std::string& category);
};

}  // namespace velto
