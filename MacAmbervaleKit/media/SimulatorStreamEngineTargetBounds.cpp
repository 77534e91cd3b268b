// Where the engine's target is on the desktop now: the window or display
// input is mapped onto, kept current from the desktop's window list.
#include <algorithm>

#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorWindowMatching.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr double kMinimumCandidateSide = 80;

ScreenCaptureRect boundsOf(const ShareableWindow& window) {
    return {static_cast<std::int64_t>(window.x), static_cast<std::int64_t>(window.y),
            static_cast<std::int64_t>(window.width), static_cast<std::int64_t>(window.height)};
}

bool intersects(const ShareableWindow& a, const ShareableWindow& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The first of the largest.
const ShareableWindow* largestWindow(const std::vector<const ShareableWindow*>& windows) {
    const ShareableWindow* best = nullptr;
    for (const ShareableWindow* window : windows) {
        if (!best || window->width * window->height > best->width * best->height) best = window;
    }
    return best;
}

bool titleContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

boost::asio::awaitable<void> SimulatorStreamEngine::refreshTargetBounds() {
    const auto self = shared_from_this();
    capture_.notePlaceRead(env_.clock->now());
    if (streamTarget.kind == AmbervaleStreamTarget::kDisplay) {
        const auto display = co_await displayNamed(streamTarget.displayID);
        capture_.setBounds(display ? ScreenCaptureRect{display->x, display->y, display->width, display->height}
                                   : ScreenCaptureRect{});
        capture_.forgetOwner();
        co_return;
    }
    auto read = [desktop = env_.desktop]() -> std::optional<std::vector<ShareableWindow>> {
        try {
            return ShareableContent::read(*desktop).windows;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto windows = co_await BlockingWork::run(std::move(read));
    if (!windows) co_return;
    std::vector<ShareableWindow> candidates;
    for (const ShareableWindow& window : *windows) {
        if (window.onScreen && window.width >= kMinimumCandidateSide && window.height >= kMinimumCandidateSide) {
            candidates.push_back(window);
        }
    }
    if (streamTarget.kind == AmbervaleStreamTarget::kWindow) {
        locateWindowTarget(candidates);
    } else {
        locateSimulatorTarget(candidates);
    }
}

void SimulatorStreamEngine::locateWindowTarget(const std::vector<ShareableWindow>& candidates) {
    if (streamTarget.windowID) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const ShareableWindow& window = candidates[i];
            if (window.windowID != *streamTarget.windowID) continue;
            const bool frontmost =
                std::none_of(candidates.begin(), candidates.begin() + static_cast<long>(i),
                             [&](const ShareableWindow& front) { return intersects(front, window); });
            capture_.setPlace({window.windowID, boundsOf(window), window.pid, frontmost});
            return;
        }
    }
    if (streamTarget.bundleID) {
        // The app's process: the owner of its first window.
        const auto app = std::find_if(candidates.begin(), candidates.end(), [&](const ShareableWindow& window) {
            return window.bundleID == streamTarget.bundleID && window.pid;
        });
        std::vector<const ShareableWindow*> owned;
        for (const ShareableWindow& window : candidates) {
            if (app != candidates.end() && window.pid == app->pid) owned.push_back(&window);
        }
        if (const ShareableWindow* window = largestWindow(owned)) {
            capture_.setPlace({window->windowID, boundsOf(*window), window->pid, false});
            return;
        }
    }
    if (capture_.missingWindowLogDue(env_.clock->now())) {
        log("mac share window " + std::to_string(streamTarget.windowID.value_or(0)) +
            " not on screen \xE2\x80\x94 input suspended");
    }
    capture_.loseSight();
}

void SimulatorStreamEngine::locateSimulatorTarget(const std::vector<ShareableWindow>& candidates) {
    capture_.forgetOwner();
    std::vector<const ShareableWindow*> simulators;
    for (const ShareableWindow& window : candidates) {
        if (window.applicationName == "Simulator") simulators.push_back(&window);
    }
    if (preferredDeviceName && !preferredDeviceName->empty()) {
        const std::string name = UnicodeText::lowercased(*preferredDeviceName);
        for (const ShareableWindow* window : simulators) {
            const std::string title = UnicodeText::lowercased(window->title);
            if (title == name || titleContains(title, name) || (!title.empty() && titleContains(name, title))) {
                capture_.setWindowID(window->windowID);
                capture_.setBounds(boundsOf(*window));
                return;
            }
        }
        capture_.setBounds({});
        return;
    }
    if (const auto held = capture_.place().windowID) {
        for (const ShareableWindow& window : candidates) {
            if (window.windowID == *held) {
                capture_.setBounds(boundsOf(window));
                return;
            }
        }
    }
    if (simulators.empty()) return;
    const ShareableWindow* chosen = nullptr;
    for (const ShareableWindow* window : simulators) {
        if (titleContains(UnicodeText::lowercased(window->title), "iphone") ||
            window->height > SimulatorWindowMatching::kPortraitRatio * window->width) {
            chosen = window;
            break;
        }
    }
    if (!chosen) chosen = largestWindow(simulators);
    capture_.setWindowID(chosen->windowID);
    capture_.setBounds(boundsOf(*chosen));
}

}  // namespace velto
