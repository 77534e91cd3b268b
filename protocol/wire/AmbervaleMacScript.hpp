#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A script registered on the host that clients and coding agents may run.
struct AmbervaleMacScript {
    std::string id;
    std::string name;
    std::string purpose;
    std::string path;
    std::vector<std::string> arguments;
    std::optional<std::string> workingDirectory;
    bool agentEnabled = false;
    // Absent reads as false; only a throw-away script carries true.
    std::optional<bool> ephemeral;
    Date updatedAt;

    bool operator==(const AmbervaleMacScript&) const = default;

    // "<name> [<first 8 characters of id>]: <purpose>", or "... path=<path>"
    // when the purpose is only white space.
    std::string catalogLine() const;

    Json toJSON(JSONDateStyle style = JSONDateStyle::iso8601) const;
    static AmbervaleMacScript fromJSON(const Json& json, JSONDateStyle style = JSONDateStyle::iso8601);
};

}  // namespace velto
