// The engine's capture side: finding the target among what the desktop
// shows, keeping or replacing the running capture stream, and capture
// failures, including a display that refuses this host.
// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/ScreenRecordingPermissionError.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamGeometry.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamOutput.hpp"
#include "MacAmbervaleKit/media/SimulatorWindowMatching.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace Matching = SimulatorWindowMatching;

// What the owner reads when the X server refuses capture: the refusal names
// the display, and the three things that decide it follow.
std::string blockedMessage(const Error& refusal) {
    return "The X display refuses capture. " + refusal.message() +
           ". Check that DISPLAY names the X server of the session you are logged into, that XAUTHORITY points at "
           "its cookie file, and that the server admits this user (xhost +SI:localuser:$USER); then Quit & Relaunch.";
}

std::string tierName(StreamPerfTier tier) {
    switch (tier) {
        case StreamPerfTier::quality: return "quality";
        case StreamPerfTier::balanced: return "balanced";
        case StreamPerfTier::performance: return "performance";
    }
    return "performance";
}

std::string titleOrQuestionMark(const std::string& title) { return title.empty() ? "?" : title; }

// Starts the stream and resumes on the caller's executor once it runs, or
// throws the reason it could not start.
boost::asio::awaitable<void> startAndWait(IScreenCaptureStream& stream, ScreenCaptureConfiguration configuration,
                                          ScreenCaptureHandlers handlers) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto initiate = [&stream, configuration, handlers, executor](auto handler) mutable {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        stream.start(configuration, std::move(handlers), [waiting, executor](std::exception_ptr error) {
            boost::asio::post(executor, [waiting, error]() mutable { std::move(*waiting)(error); });
        });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        initiate, boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<const ShareableContent>> SimulatorStreamEngine::shareableContent() {
    const TimePoint now = env_.clock->now();
    if (auto recent = capture_.recentContent(now)) co_return recent;
    auto read = [desktop = env_.desktop] { return std::make_shared<const ShareableContent>(ShareableContent::read(*desktop)); };
    auto content = co_await BlockingWork::run(std::move(read));
    capture_.keepContent(content, now);
    co_return content;
}

ScreenCaptureConfiguration SimulatorStreamEngine::makeStreamConfiguration(ScreenCaptureTargetKind kind,
                                                                          std::uint32_t targetID) const {
    ScreenCaptureConfiguration configuration;
    configuration.kind = kind;
    configuration.targetID = targetID;
    configuration.framesPerSecond = StreamPerfTiers::frameRate(tierInForce());
    configuration.showsCursor = streamTarget.kind != AmbervaleStreamTarget::kSimulator;
    return configuration;
}

// The capture size the tier allows for content of that size; the stream
// grabs whole pixels and the encoder scales to this.
std::string SimulatorStreamEngine::captureSizeText(double width, double height) const {
    const auto size = SimulatorStreamGeometry::scaledCaptureSize(effectiveMaxEdge(), width, height, 1.0);
    return std::to_string(size.width) + "x" + std::to_string(size.height) + "@" +
           std::to_string(StreamPerfTiers::frameRate(tierInForce())) + " tier=" + tierName(tierInForce()) +
           " ceiling=" + std::to_string(effectiveMaxEdge());
}

// A running stream is kept for a start without force only while it still
// captures at the tier's rate, so a tier change reaches the capture.
bool SimulatorStreamEngine::runningStreamKeepsRate() const {
    return capture_.keepsRate(StreamPerfTiers::frameRate(tierInForce()));
}

boost::asio::awaitable<void> SimulatorStreamEngine::startStream(ScreenCaptureConfiguration configuration) {
    SimulatorStreamOutput::Receiver receiver;
    receiver.sample = [weak = weak_from_this()](ScreenCaptureSample sample) {
        if (const auto engine = weak.lock()) engine->handleCapturedSample(std::move(sample));
    };
    receiver.stopped = [weak = weak_from_this()](const Error& error) {
        if (const auto engine = weak.lock()) engine->handleCaptureFailure(error);
    };
    auto output = std::make_shared<SimulatorStreamOutput>(std::move(receiver), env_.mainActor);
    std::unique_ptr<IScreenCaptureStream> stream = env_.makeCaptureStream();
    ScreenCaptureHandlers handlers;
    handlers.onSample = [output](ScreenCaptureSample sample) { output->didOutputSample(std::move(sample)); };
    handlers.onStop = [output](const Error& error) { output->didStopWithError(error); };
    co_await startAndWait(*stream, configuration, std::move(handlers));
    capture_.adopt(std::move(stream), std::move(output), configuration.framesPerSecond);
}

boost::asio::awaitable<void> SimulatorStreamEngine::startDisplayStream(std::string reason, bool force) {
    const auto self = shared_from_this();
    const auto content = co_await shareableContent();
    std::optional<std::int64_t> wanted = streamTarget.displayID;
    if (!wanted) {
        const auto main = ShareableContent::mainDisplay(content->displays);
        wanted = main ? main->id : 0;
    }
    const auto found = std::find_if(content->displays.begin(), content->displays.end(),
                                    [&](const DesktopMonitor& display) { return display.id == *wanted; });
    if (content->displays.empty()) {
        log("display " + std::to_string(*wanted) + " not found for stream");
        if (force) stopCaptureStream();
        co_return;
    }
    const DesktopMonitor display = found != content->displays.end() ? *found : content->displays.front();
    const auto displayID = static_cast<std::uint32_t>(display.id);
    capture_.setBounds({display.x, display.y, display.width, display.height});
    capture_.setWindowID(std::nullopt);
    if (!force && runningStreamKeepsRate() && capture_.activeDisplayID() == displayID && !capture_.activeWindowID()) {
        co_return;
    }
    stopCaptureStream();
    capture_.setActiveDisplayID(displayID);
    co_await startStream(makeStreamConfiguration(ScreenCaptureTargetKind::display, displayID));
    capture_.setActiveWindowID(std::nullopt);
    log("capture started (" + reason + ") display=" + std::to_string(displayID) + " " + display.title() + " " +
        captureSizeText(static_cast<double>(display.width), static_cast<double>(display.height)) + " scale=1.0");
}

boost::asio::awaitable<void> SimulatorStreamEngine::startMacWindowStream(std::string reason, bool force) {
    const auto self = shared_from_this();
    if (!streamTarget.windowID) co_return;
    const std::int64_t askedID = *streamTarget.windowID;
    const auto content = co_await shareableContent();
    std::optional<ShareableWindow> window;
    for (const ShareableWindow& candidate : content->windows) {
        if (candidate.windowID == askedID) {
            window = candidate;
            break;
        }
    }
    if (!window) window = rebindMacWindow(*content);
    if (!window) {
        log("window " + std::to_string(askedID) + " not found for stream");
        if (force) stopCaptureStream();
        co_return;
    }
    capture_.setWindowID(window->windowID);
    capture_.setBounds(co_await captureWindowBounds(*window, *content));
    if (!force && runningStreamKeepsRate() && capture_.activeWindowID() == window->windowID) co_return;
    stopCaptureStream();
    capture_.setActiveDisplayID(std::nullopt);
    co_await startStream(makeStreamConfiguration(ScreenCaptureTargetKind::window, window->windowID));
    capture_.setActiveWindowID(window->windowID);
    log("capture started (" + reason + ") window=" + titleOrQuestionMark(window->title) +
        " id=" + std::to_string(askedID) + " " + captureSizeText(window->width, window->height) + " scale=1.0");
}

// A closed and reopened window has a new id: the stream follows its app.
std::optional<ShareableWindow> SimulatorStreamEngine::rebindMacWindow(const ShareableContent& content) {
    if (!streamTarget.bundleID || streamTarget.bundleID->empty()) return std::nullopt;
    const std::string bundleID = *streamTarget.bundleID;
    const auto window = Matching::reboundWindow(bundleID, streamTarget.label, content.windows);
    if (!window) return std::nullopt;
    streamTarget = AmbervaleStreamTarget::window(
        window->windowID, bundleID, window->title.empty() ? streamTarget.label : std::optional(window->title));
    capture_.setWindowID(window->windowID);
    log("window rebound to " + std::to_string(window->windowID) + " (" + titleOrQuestionMark(window->title) +
        ") for " + bundleID);
    return window;
}

boost::asio::awaitable<void> SimulatorStreamEngine::startSimulatorStream(std::string reason, bool force) {
    const auto self = shared_from_this();
    const auto content = co_await shareableContent();
    const auto window = co_await findSimulatorWindow(*content);
    if (!window) {
        if (force && capture_.running()) {
            log("simulator window unresolved (" + reason + ") \xE2\x80\x94 keeping the running capture");
        } else if (force) {
            stopCaptureStream();
        }
        co_return;
    }
    capture_.setWindowID(window->windowID);
    capture_.setBounds(co_await captureWindowBounds(*window, *content));
    if (!force && runningStreamKeepsRate() && capture_.activeWindowID() == window->windowID) co_return;
    stopCaptureStream();
    capture_.setActiveDisplayID(std::nullopt);
    if (preferredDeviceUDID && (guestScreenWidthPx < 1 || guestScreenHeightPx < 1)) {
        co_await refreshGuestScreenSize(*preferredDeviceUDID);
    }
    co_await startStream(makeStreamConfiguration(ScreenCaptureTargetKind::window, window->windowID));
    capture_.setActiveWindowID(window->windowID);
    log("capture started (" + reason + ") simulator window=" + titleOrQuestionMark(window->title) + " " +
        captureSizeText(window->width, window->height) + " windowPt=" + std::to_string(std::int64_t(window->width)) +
        "x" + std::to_string(std::int64_t(window->height)) + " scale=1.0 guestPx=" +
        std::to_string(std::int64_t(guestScreenWidthPx)) + "x" + std::to_string(std::int64_t(guestScreenHeightPx)));
    co_await noteCapturedSimulatorWindow(window->title);
}

std::optional<ShareableWindow> SimulatorStreamEngine::heldWindow(const std::vector<ShareableWindow>& windows,
                                                                 std::optional<std::uint32_t> windowID) const {
    if (!windowID) return std::nullopt;
    for (const ShareableWindow& window : windows) {
        if (window.windowID == *windowID) return window;
    }
    return std::nullopt;
}

boost::asio::awaitable<std::optional<ShareableWindow>> SimulatorStreamEngine::findSimulatorWindow(
    const ShareableContent& content) {
    const std::vector<ShareableWindow> windows = Matching::simulatorCandidates(content.windows);
    if (windows.empty()) co_return std::nullopt;
    if (!missing(preferredDeviceName)) {
        if (auto named = Matching::bestNamedSimulatorWindow(*preferredDeviceName, windows)) co_return named;
        const auto heldID = capture_.activeWindowID() ? capture_.activeWindowID() : capture_.place().windowID;
        if (auto held = heldWindow(windows, heldID)) co_return held;
        log("preferred simulator \"" + *preferredDeviceName + "\" not among the desktop's windows yet \xE2\x80\x94 hold stream");
        co_return std::nullopt;
    }
    if (!missing(preferredDeviceUDID)) {
        const std::string udid = *preferredDeviceUDID;
        const auto devices = co_await listDevices();
        if (auto window = Matching::windowForDevice(udid, devices, windows)) co_return window;
        if (auto held = heldWindow(windows, capture_.activeWindowID())) co_return held;
        log("no desktop window for udid=" + udid + " yet (windows=" + std::to_string(windows.size()) +
            ") \xE2\x80\x94 holding stream instead of capturing another device");
        co_return std::nullopt;
    }
    co_return Matching::defaultSimulatorWindow(windows);
}

// Where the window is for input: the window list's answer, else its frame
// turned to a bottom-left origin.
boost::asio::awaitable<ScreenCaptureRect> SimulatorStreamEngine::captureWindowBounds(const ShareableWindow& window,
                                                                                     const ShareableContent& content) {
    co_await refreshTargetBounds();
    if (capture_.place().bounds.width > 0) co_return capture_.place().bounds;
    double top = window.y + window.height;
    if (!content.displays.empty()) {
        top = 0;
        for (const DesktopMonitor& display : content.displays) {
            top = std::max(top, static_cast<double>(display.y + display.height));
        }
    }
    co_return ScreenCaptureRect{static_cast<std::int64_t>(window.x),
                                static_cast<std::int64_t>(top - window.y - window.height),
                                static_cast<std::int64_t>(window.width), static_cast<std::int64_t>(window.height)};
}

boost::asio::awaitable<void> SimulatorStreamEngine::noteCapturedSimulatorWindow(const std::string& title) {
    const std::string trimmed = UnicodeText::trimmed(title);
    if (trimmed.empty()) co_return;
    lastCapturedSimulatorWindowTitle = trimmed;
    co_await prepareHIDFromCaptureTitle(trimmed);
}

boost::asio::awaitable<void> SimulatorStreamEngine::prepareHIDFromCaptureTitle(std::string title) {
    const auto self = shared_from_this();
    if (missing(preferredDeviceName)) preferredDeviceName = Matching::deviceNameFromWindowTitle(title);
    const std::string label = preferredDeviceName.value_or(title);
    if (streamTarget.kind == AmbervaleStreamTarget::kSimulator && missing(streamTarget.label)) {
        streamTarget = AmbervaleStreamTarget::simulator(preferredDeviceUDID, label);
    }
    if (!missing(preferredDeviceUDID)) {
        if (guestScreenWidthPx < 1) co_await refreshGuestScreenSize(*preferredDeviceUDID);
        co_return;
    }
    const auto udid = Matching::udidForTitle(title, co_await listDevices());
    if (!udid) {
        log("capture title unmatched for UDID title=" + title + " \xE2\x80\x94 touches go to the window as pointer events only");
        co_return;
    }
    preferredDeviceUDID = udid;
    co_await refreshGuestScreenSize(*udid);
    if (streamTarget.kind == AmbervaleStreamTarget::kSimulator) {
        streamTarget = AmbervaleStreamTarget::simulator(udid, preferredDeviceName.value_or(title));
    }
    if (const auto prepared = co_await prepareHID(*udid)) {
        log(*prepared ? "IndigoHID ready (from capture title) udid=" + *udid + " title=" + title
                      : "IndigoHID prepare failed (from capture) udid=" + *udid);
    }
}

void SimulatorStreamEngine::handleCaptureFailure(const Error& error) {
    if (isScreenRecordingPermissionError(error.domain(), error.code(), error.message(), "")) {
        const bool news = capture_.noteRefused();
        capture_.forgetContent();
        stopCaptureStream();
        log("capture refused by the X display \xE2\x80\x94 pausing stream. " + error.message());
        if (news && onPermissionChange) onPermissionChange(false, blockedMessage(error));
        return;
    }
    if (const auto line = capture_.admitFailure(error.message(), env_.clock->now())) log(*line);
    stopCaptureStream();
}

}  // namespace velto
