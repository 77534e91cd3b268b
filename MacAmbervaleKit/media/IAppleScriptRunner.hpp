#pragma once

#include <optional>
#include <string>

namespace velto {

// What running a script answered: its value, or the error message it failed
// with.
struct AppleScriptOutcome {
    bool ran = false;
    std::optional<bool> booleanValue;
    std::optional<std::string> textValue;
    // Set when ran is false.
    std::string errorMessage;

    bool operator==(const AppleScriptOutcome&) const = default;

    static AppleScriptOutcome failed(std::string message) { return {false, std::nullopt, std::nullopt, std::move(message)}; }
};

// Runs the media engine's scripts for the simulator app. Blocks until the
// script has run: call it from a worker, never from the main actor.
class IAppleScriptRunner {
public:
    // The message every script that cannot run here fails with.
    static constexpr const char* kUnavailable = "AppleScript unavailable";

    virtual ~IAppleScriptRunner() = default;
    virtual AppleScriptOutcome run(const std::string& source) = 0;
};

}  // namespace velto
