#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

struct AmbervaleStreamTarget;

// One step of an automation. `kind` picks the action and which optional
// fields it reads; any kind is accepted here, refusing unknown ones is the
// runner's business.
struct AmbervaleAutomationStep {
    std::string kind;
    std::string id;
    std::optional<std::string> bundleID;
    std::optional<std::string> name;
    std::optional<std::string> path;
    std::optional<std::int64_t> milliseconds;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> text;
    std::optional<std::string> key;
    // The kind word of a stream target: "simulator", "window" or "display".
    std::optional<std::string> streamKind;
    std::optional<std::int64_t> windowID;
    std::optional<std::int64_t> displayID;
    std::optional<std::string> label;

    bool operator==(const AmbervaleAutomationStep&) const = default;

    // Makers: each step gets a fresh random upper-case UUID as its id.
    static AmbervaleAutomationStep launchApp(std::optional<std::string> bundleID, std::optional<std::string> name,
                                             std::optional<std::string> path);
    static AmbervaleAutomationStep focusApp(std::optional<std::string> bundleID, std::optional<std::string> name);
    static AmbervaleAutomationStep wait(std::int64_t milliseconds);
    static AmbervaleAutomationStep click(double x, double y);
    static AmbervaleAutomationStep typeText(std::string text);
    // Kind "key"; named apart from the `key` field, which C++ cannot share a name with.
    static AmbervaleAutomationStep pressKey(std::string key);
    // Carries kind, window, display, bundle and label; a simulator's udid and
    // the target key are not part of a step.
    static AmbervaleAutomationStep setStreamTarget(const AmbervaleStreamTarget& target);

    // The one-line text that describes the step to a person.
    std::string summary() const;

    // Refuses (EncodingError) a step whose x or y is not finite.
    Json toJSON() const;
    static AmbervaleAutomationStep fromJSON(const Json& json);
};

}  // namespace velto
