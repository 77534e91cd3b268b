#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The outcome of one run of a registered script.
struct AmbervaleMacScriptRunResult {
    bool ok = false;
    std::string id;
    std::string name;
    std::int64_t exitCode = 0;
    std::string stdout;
    std::string stderr;
    bool timedOut = false;
    std::string path;

    bool operator==(const AmbervaleMacScriptRunResult&) const = default;

    // The multi-line report a person or an agent reads: header lines, then the
    // trimmed output and error text, or "(no output)" when both are blank.
    std::string summary() const;

    Json toJSON() const;
    static AmbervaleMacScriptRunResult fromJSON(const Json& json);
};

}  // namespace velto
