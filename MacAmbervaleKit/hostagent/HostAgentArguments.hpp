#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The arguments object of one tool call. A text that is not a JSON object
// reads as an empty object: the tool then takes its defaults. A value of
// the wrong kind also gives the default.
class HostAgentArguments {
public:
    explicit HostAgentArguments(std::string_view argumentsJSON);

    std::string text(std::string_view name, const std::string& fallback = "") const;
    std::int64_t wholeNumber(std::string_view name, std::int64_t fallback) const;
    // JSON true, a non-zero number, or "1", "true", "yes" in any letter case.
    bool flag(std::string_view name) const;
    // The raw value, null when absent.
    const Json& value(std::string_view name) const;

private:
    Json object_;
};

}  // namespace velto
