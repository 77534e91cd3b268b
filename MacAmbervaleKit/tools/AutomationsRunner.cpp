#include "MacAmbervaleKit/tools/AutomationsRunner.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/MacAppsService.hpp"
#include "MacAmbervaleKit/media/AutomationEngine.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Step = AmbervaleAutomationStep;
using Context = AutomationsRunner::Context;

const std::string kAutomationsDomain = "Automations";

bool isGiven(const std::optional<std::string>& text) { return text && !text->empty(); }

// Codes of a step's own failures; callers see them only inside code 2.
constexpr std::int64_t kUnknownKind = 3;
constexpr std::int64_t kCancelled = 4;
constexpr std::int64_t kWaitOutOfRange = 5;

Error cancelled() { return Error(kAutomationsDomain, kCancelled, "Automation cancelled"); }

// An event at (x, y) with no optional field but the one the step names.
AmbervaleTouchEvent touchEvent(std::string type, double x, double y) {
    AmbervaleTouchEvent event;
    event.type = std::move(type);
    event.x = x;
    event.y = y;
    return event;
}

double clampedUnitOrHalf(const std::optional<double>& value) {
    const double v = value.value_or(0.5);
    if (v <= 0) return 0;
    return std::min(v, 1.0);
}

// The desktop blocks, so it is read on a worker; the run resumes on the
// main actor.
boost::asio::awaitable<std::optional<AmbervaleMacWindow>> primaryWindow(const Context& context,
                                                                        const std::optional<std::string>& bundleID,
                                                                        const std::optional<std::string>& name) {
    auto find = [apps = context.apps, bundleID, name] {
        return apps->primaryWindow(bundleID, name);
    };
    co_return co_await BlockingWork::run(std::move(find));
}

// After a launch or a focus: the app's main window becomes the stream
// target, labelled with its title; no window leaves the target as it was.
boost::asio::awaitable<void> showAppWindow(const Step& step, const Context& context) {
    const auto window = co_await primaryWindow(context, step.bundleID, step.name);
    if (!window) co_return;
    const auto bundleID = window->bundleID ? window->bundleID : step.bundleID;
    // Named: g++ 12 may destroy a temporary argument of a coroutine twice.
    const auto target = AmbervaleStreamTarget::window(window->windowID, bundleID, window->title);
    co_await context.engine->setTarget(target);
}

boost::asio::awaitable<void> launchApp(const Step& step, const Context& context) {
    auto launch = [apps = context.apps, step] { apps->launch(step.bundleID, step.name, step.path); };
    co_await BlockingWork::run(std::move(launch));
    // A stop does not cut this pause short: the app is already on its way.
    co_await context.clock.sleep(AutomationsRunner::kLaunchSettle);
    co_await showAppWindow(step, context);
}

boost::asio::awaitable<void> focusApp(const Step& step, const Context& context) {
    auto focus = [apps = context.apps, step] { apps->focus(step.bundleID, step.name); };
    co_await BlockingWork::run(std::move(focus));
    co_await showAppWindow(step, context);
}

// The longest wait allowed is the one whose nanoseconds fit in 64 unsigned
// bits. It is slept in parts of at most a day, so no clock ever adds a
// pause that overflows its signed time points.
boost::asio::awaitable<void> wait(const Step& step, const Context& context) {
    const std::int64_t milliseconds = step.milliseconds.value_or(0);
    if (milliseconds <= 0) co_return;
    constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
    constexpr std::uint64_t kLongestWait = std::numeric_limits<std::uint64_t>::max() / kNanosecondsPerMillisecond;
    if (static_cast<std::uint64_t>(milliseconds) > kLongestWait) {
        throw Error(kAutomationsDomain, kWaitOutOfRange, "Wait of " + std::to_string(milliseconds) + " ms is out of range");
    }
    for (std::int64_t left = milliseconds; left > 0;) {
        const std::int64_t part = std::min(left, AutomationsRunner::kLongestWaitPart.count());
        if (!co_await context.clock.sleep(std::chrono::milliseconds(part), context.stop)) throw cancelled();
        left -= part;
    }
}

boost::asio::awaitable<void> click(const Step& step, const Context& context) {
    const double x = clampedUnitOrHalf(step.x);
    const double y = clampedUnitOrHalf(step.y);
    context.engine->handleTouchEvent(touchEvent("down", x, y));
    if (!co_await context.clock.sleep(AutomationsRunner::kClickHold, context.stop)) throw cancelled();
    context.engine->handleTouchEvent(touchEvent("up", x, y));
}

void typeText(const Step& step, const Context& context) {
    if (!isGiven(step.text)) return;
    auto event = touchEvent("typeText", 0.5, 0.5);
    event.text = step.text;
    context.engine->handleTouchEvent(event);
}

void pressKey(const Step& step, const Context& context) {
    if (!isGiven(step.key)) return;
    auto event = touchEvent("key", 0.5, 0.5);
    event.key = step.key;
    context.engine->handleTouchEvent(event);
}

std::optional<std::int64_t> positive(const std::optional<std::int64_t>& id) {
    return id.value_or(0) >= 1 ? id : std::nullopt;
}

// A window named by its app, the main display when none is named, else the
// target as the step gives it, for the engine to accept or refuse.
boost::asio::awaitable<void> setStreamTarget(const Step& step, const Context& context) {
    const std::string kind = step.streamKind.value_or(std::string(AmbervaleStreamTarget::kWindow));
    const auto windowID = positive(step.windowID);
    const auto displayID = positive(step.displayID);
    if (kind == AmbervaleStreamTarget::kWindow && !windowID && isGiven(step.bundleID)) {
        if (const auto window = co_await primaryWindow(context, step.bundleID, step.name)) {
            const auto target = AmbervaleStreamTarget::window(
                window->windowID, window->bundleID ? window->bundleID : step.bundleID,
                step.label ? step.label : window->title);
            co_await context.engine->setTarget(target);
            co_return;
        }
    }
    if (kind == AmbervaleStreamTarget::kDisplay && step.displayID.value_or(0) == 0) {
        auto list = [apps = context.apps] { return apps->listDisplays(); };
        const auto displays = co_await BlockingWork::run(std::move(list));
        if (!displays.empty()) {
            const auto main = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.isMain; });
            const auto& display = main != displays.end() ? *main : displays.front();
            const auto target =
                AmbervaleStreamTarget::display(display.displayID, step.label ? step.label : display.name);
            co_await context.engine->setTarget(target);
            co_return;
        }
    }
    AmbervaleStreamTarget target;
    target.kind = kind;
    target.windowID = windowID;
    target.displayID = displayID;
    target.bundleID = step.bundleID;
    target.label = step.label;
    co_await context.engine->setTarget(target);
}

}  // namespace

boost::asio::awaitable<void> AutomationsRunner::runStep(AmbervaleAutomationStep step, Context context) {
    const std::string& kind = step.kind;
    if (kind == "launchApp") {
        co_await launchApp(step, context);
    } else if (kind == "focusApp") {
        co_await focusApp(step, context);
    } else if (kind == "wait") {
        co_await wait(step, context);
    } else if (kind == "click") {
        co_await click(step, context);
    } else if (kind == "typeText") {
        typeText(step, context);
    } else if (kind == "key") {
        pressKey(step, context);
    } else if (kind == "setStreamTarget") {
        co_await setStreamTarget(step, context);
    } else {
        throw Error(kAutomationsDomain, kUnknownKind, "Unknown step kind " + kind);
    }
}

boost::asio::awaitable<void> AutomationsRunner::run(AmbervaleAutomation automation, Context context) {
    if (automation.steps.empty()) throw Error(kAutomationsDomain, 1, "Automation has no steps");
    for (std::size_t index = 0; index < automation.steps.size(); ++index) {
        const AmbervaleAutomationStep& step = automation.steps[index];
        std::optional<std::string> failure;
        try {
            co_await runStep(step, context);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            throw Error(kAutomationsDomain, 2, "Step " + std::to_string(index + 1) + " (" + step.kind + "): " + *failure);
        }
    }
}

}  // namespace velto
