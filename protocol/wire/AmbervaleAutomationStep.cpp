#include "protocol/wire/AmbervaleAutomationStep.hpp"

#include <utility>

#include "protocol/wire/AmbervaleStreamTarget.hpp"
#include "protocol/wire/JSONFields.hpp"
#include "protocol/wire/NumberText.hpp"
#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// Longest typed text a summary shows whole; longer ones are cut to one less
// and end in an ellipsis.
constexpr std::size_t kTypedTextShownWhole = 24;

AmbervaleAutomationStep newStep(std::string kind) {
    AmbervaleAutomationStep step;
    step.kind = std::move(kind);
    step.id = randomUUIDString();
    return step;
}

// Only absence falls through: a present but empty name is still the name.
std::string appName(const AmbervaleAutomationStep& step) {
    if (step.name) return *step.name;
    if (step.bundleID) return *step.bundleID;
    return "app";
}

std::string typedTextSummary(const std::optional<std::string>& text) {
    const std::string shown = text.value_or("");
    if (UnicodeText::characterCount(shown) <= kTypedTextShownWhole) return "Type \u201C" + shown + "\u201D";
    return "Type \u201C" + UnicodeText::characterPrefix(shown, kTypedTextShownWhole) + "\u2026\u201D";
}

}  // namespace

AmbervaleAutomationStep AmbervaleAutomationStep::launchApp(std::optional<std::string> bundleID,
                                                           std::optional<std::string> name,
                                                           std::optional<std::string> path) {
    AmbervaleAutomationStep step = newStep("launchApp");
    step.bundleID = std::move(bundleID);
    step.name = std::move(name);
    step.path = std::move(path);
    return step;
}

AmbervaleAutomationStep AmbervaleAutomationStep::focusApp(std::optional<std::string> bundleID,
                                                          std::optional<std::string> name) {
    AmbervaleAutomationStep step = newStep("focusApp");
    step.bundleID = std::move(bundleID);
    step.name = std::move(name);
    return step;
}

AmbervaleAutomationStep AmbervaleAutomationStep::wait(std::int64_t milliseconds) {
    AmbervaleAutomationStep step = newStep("wait");
    step.milliseconds = milliseconds;
    return step;
}

AmbervaleAutomationStep AmbervaleAutomationStep::click(double x, double y) {
    AmbervaleAutomationStep step = newStep("click");
    step.x = x;
    step.y = y;
    return step;
}

AmbervaleAutomationStep AmbervaleAutomationStep::typeText(std::string text) {
    AmbervaleAutomationStep step = newStep("typeText");
    step.text = std::move(text);
    return step;
}

AmbervaleAutomationStep AmbervaleAutomationStep::pressKey(std::string key) {
    AmbervaleAutomationStep step = newStep("key");
    step.key = std::move(key);
    return step;
}

AmbervaleAutomationStep AmbervaleAutomationStep::setStreamTarget(const AmbervaleStreamTarget& target) {
    AmbervaleAutomationStep step = newStep("setStreamTarget");
    step.streamKind = target.kind;
    step.windowID = target.windowID;
    step.displayID = target.displayID;
    step.bundleID = target.bundleID;
    step.label = target.label;
    return step;
}

std::string AmbervaleAutomationStep::summary() const {
    if (kind == "launchApp") return "Launch " + appName(*this);
    if (kind == "focusApp") return "Focus " + appName(*this);
    if (kind == "wait") return "Wait " + std::to_string(milliseconds.value_or(0)) + " ms";
    if (kind == "click") return "Click " + formatFixed(x.value_or(0), 2) + ", " + formatFixed(y.value_or(0), 2);
    if (kind == "typeText") return typedTextSummary(text);
    if (kind == "key") return "Key " + key.value_or("?");
    if (kind == "setStreamTarget") return "Stream " + streamKind.value_or("?");
    return kind;
}

Json AmbervaleAutomationStep::toJSON() const {
    return JSONFieldWriter()
        .string("kind", kind)
        .string("id", id)
        .string("bundleID", bundleID)
        .string("name", name)
        .string("path", path)
        .integer("milliseconds", milliseconds)
        .number("x", x)
        .number("y", y)
        .string("text", text)
        .string("key", key)
        .string("streamKind", streamKind)
        .integer("windowID", windowID)
        .integer("displayID", displayID)
        .string("label", label)
        .take();
}

AmbervaleAutomationStep AmbervaleAutomationStep::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleAutomationStep");
    return AmbervaleAutomationStep{in.string("kind"),
                                   in.string("id"),
                                   in.optionalString("bundleID"),
                                   in.optionalString("name"),
                                   in.optionalString("path"),
                                   in.optionalInteger("milliseconds"),
                                   in.optionalNumber("x"),
                                   in.optionalNumber("y"),
                                   in.optionalString("text"),
                                   in.optionalString("key"),
                                   in.optionalString("streamKind"),
                                   in.optionalInteger("windowID"),
                                   in.optionalInteger("displayID"),
                                   in.optionalString("label")};
}

}  // namespace velto
