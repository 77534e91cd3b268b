#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/media/AdaptiveStreamTier.hpp"
#include "MacAmbervaleKit/media/StreamCapture.hpp"
#include "MacAmbervaleKit/media/StreamEncoder.hpp"
#include "MacAmbervaleKit/media/StreamViewers.hpp"
#include "MacAmbervaleKit/media/ViewerInputQueue.hpp"
#include "MacAmbervaleKit/media/PointerClickState.hpp"
#include "MacAmbervaleKit/device/AmbervaleInputGeometry.hpp"
#include "MacAmbervaleKit/device/AmbervaleSimulatorShot.hpp"
#include "MacAmbervaleKit/media/AmbervaleViewerMetrics.hpp"
#include "MacAmbervaleKit/media/AmbervaleViewerStats.hpp"
#include "MacAmbervaleKit/media/IAppleScriptRunner.hpp"
#include "MacAmbervaleKit/media/IMediaViewerConnection.hpp"
#include "MacAmbervaleKit/media/ShareableContent.hpp"
#include "MacAmbervaleKit/media/SimulatorFrameEncoder.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamH264Encoder.hpp"
#include "MacAmbervaleKit/media/StreamPerfTier.hpp"
#include "platform/IScreenCaptureStream.hpp"
#include "platform/IX11EventPoster.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/AmbervaleSimulatorInfo.hpp"
#include "protocol/wire/AmbervaleStreamRefusal.hpp"
#include "protocol/wire/AmbervaleStreamTarget.hpp"
#include "protocol/wire/AmbervaleTouchEvent.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

class IDesktopSession;
class SimulatorIndigoHID;
namespace test {
struct StreamEnginePeer;
}

// One capture session's engine: what the session shows (a simulator, a
// window or a display), the capture stream of it, and the encoding of its
// frames for the viewers. Lives on the main actor: every member is read and
// written there only. Nothing here waits on the display server or a child
// process: the desktop lists, the device list and the simulator's screen
// size are read on workers and awaited, the capture runs on the stream's own
// thread, and frames are encoded on the engine's own encode thread.
//
// Its state is its own: others set what they hand it through the setters
// and reach it through its operations.
class SimulatorStreamEngine : public std::enable_shared_from_this<SimulatorStreamEngine> {
public:
    // What the engine works with, so tests put fakes in its place.
    struct Environment {
        boost::asio::any_io_executor mainActor;
        Clock* clock = nullptr;
        std::shared_ptr<IDesktopSession> desktop;
        std::function<std::unique_ptr<IScreenCaptureStream>()> makeCaptureStream;
        // Runs the simulator tool (screen size, device list).
        IProcessRunner* runner = nullptr;
        // Prepares a simulator's input when it is learned; may be null.
        std::shared_ptr<SimulatorIndigoHID> hid;
    };

    using StreamRestart = StreamCapture::Restart;

    using ViewerKey = const IMediaViewerConnection*;
    using TimePoint = Clock::TimePoint;

    // A time long before any the clock gives, for "never happened".
    static constexpr TimePoint kDistantPast = TimePoint(Clock::Duration::min() / 2);
    static constexpr auto kWatchdogInterval = std::chrono::milliseconds(2500);
    static constexpr auto kPerfInterval = std::chrono::seconds(1);
    // The simulator tool answers a screen-size question in well under a
    // second; a hung one must not hold a target switch for long.
    static constexpr auto kGetenvTimeout = std::chrono::seconds(5);
    static constexpr std::int64_t kMaxWindowNumber = 4294967295;

    static std::shared_ptr<SimulatorStreamEngine> create(Environment environment);
    ~SimulatorStreamEngine();
    SimulatorStreamEngine(const SimulatorStreamEngine&) = delete;
    SimulatorStreamEngine& operator=(const SimulatorStreamEngine&) = delete;

    // Targets and the capture lifecycle.
    boost::asio::awaitable<void> setTarget(AmbervaleStreamTarget target);
    AmbervaleStreamTarget currentTarget() const;
    void start();
    void focusDevice(const std::string& name, const std::optional<std::string>& udid);
    void stop();
    void resetTarget();
    AmbervaleInputGeometry inputGeometry() const;
    boost::asio::awaitable<void> ensureStreaming(std::string reason, bool force);
    boost::asio::awaitable<void> refreshGuestScreenSize(std::string udid);
    boost::asio::awaitable<std::optional<std::string>> simctlGetenv(std::string udid, std::string name);
    std::optional<std::int64_t> guestLongEdge() const;
    void stopCaptureStream();
    // Size in pixels of the newest encoded frame; 0 before the first.
    std::int64_t frameWidth() const { return encoder_.frameWidth(); }
    std::int64_t frameHeight() const { return encoder_.frameHeight(); }
    // Replaces the simulator HID layer for the events handled from now on;
    // events already on a worker finish on the layer they started with.
    void setSimulatorHID(std::shared_ptr<SimulatorIndigoHID> hid) { hid_ = std::move(hid); }

    // What the session router, the agent server and tools set on an engine.
    using CapacityProvider = std::function<std::pair<std::int64_t, std::int64_t>()>;
    using PermissionChange = std::function<void(bool granted, const std::string& message)>;
    using ViewerCountChange = std::function<void(std::int64_t count)>;
    using TargetRequest = std::function<void(ViewerKey viewer, const std::string& targetKey)>;
    using ForeignInput = std::function<void(const AmbervaleTouchEvent& event, ViewerKey viewer, const std::string& udid)>;
    using FrameObserver = std::function<void(const SimulatorFrameEncoder::Result& frame)>;
    void setSessionLabel(std::string label) { sessionLabel = std::move(label); }
    void setCapacityProvider(CapacityProvider provider) { capacityProvider = std::move(provider); }
    void setOnPermissionChange(PermissionChange handler) { onPermissionChange = std::move(handler); }
    void setOnViewerCountChange(ViewerCountChange handler) { onViewerCountChange = std::move(handler); }
    void setTargetRequestHandler(TargetRequest handler) { targetRequestHandler = std::move(handler); }
    void setForeignInputHandler(ForeignInput handler) { foreignInputHandler = std::move(handler); }
    // Sees every encoded frame on the main actor where the engine publishes
    // it, before the viewers get it; for tools that watch an engine without
    // being a viewer. May be empty.
    void setFrameObserver(FrameObserver observer) { frameObserver = std::move(observer); }
    bool isCapturing() const { return capturing_; }
    std::optional<std::string> preferredSimulatorUDID() const { return preferredDeviceUDID; }
    std::size_t viewerCount() const { return viewers_.size(); }

    // A decimal size from the simulator tool: an optional sign and digits.
    static std::optional<std::int64_t> parseGuestDimension(const std::optional<std::string>& text);
    // A device name, udid or label the engine does not know yet.
    static bool missing(const std::optional<std::string>& text) { return !text || text->empty(); }

    // Capture.
    boost::asio::awaitable<void> startDisplayStream(std::string reason, bool force);
    boost::asio::awaitable<void> startMacWindowStream(std::string reason, bool force);
    boost::asio::awaitable<void> startSimulatorStream(std::string reason, bool force);
    boost::asio::awaitable<std::shared_ptr<const ShareableContent>> shareableContent();
    void handleCaptureFailure(const Error& error);
    boost::asio::awaitable<void> prepareHIDFromCaptureTitle(std::string title);

    // Encoding.
    void handleCapturedSample(ScreenCaptureSample sample);
    void finishEncode(std::optional<SimulatorFrameEncoder::Result> result);
    std::int64_t effectiveMaxEdge() const;
    StreamPerfTier tierInForce() const;

    // Where the target is on the desktop now.
    boost::asio::awaitable<void> refreshTargetBounds();

    // The viewer side; the viewers part (viewers_) holds their state.
    void perfTick();
    void resetPerfWindow();
    void fanOutFrame(const std::optional<Bytes>& jpeg, const std::optional<Bytes>& h264);
    void sendToViewer(const Bytes& payload, ViewerKey viewer, bool isKeyframe);

    // ---- Viewers: admission, the viewer protocol, tiers and delivery ----
    // (SimulatorStreamEngineViewers.cpp, ...Tiers.cpp, ...Delivery.cpp)

    // What a viewer negotiated, carried along when it moves to another engine.
    struct ViewerNegotiation {
        bool wantsH264 = false;
        bool understandsStatus = false;
        bool operator==(const ViewerNegotiation&) const = default;
    };
    // How a frame handed to one viewer's send slot is to be treated.
    struct FrameMark {
        bool isKeyframe = false;
        // An H.264 access unit holding an IDR slice.
        bool holdsIDR = false;
        // Encoded for this frame, not a copy kept from earlier: only such an
        // IDR lets a viewer that lost frames decode again.
        bool fresh = false;
    };
    using SharedBytes = StreamViewers::SharedBytes;

    static constexpr std::int64_t kDefaultViewerLimit = 5;
    static constexpr auto kHandshakeGrace = std::chrono::seconds(3);

    bool attachViewer(const std::shared_ptr<IMediaViewerConnection>& connection);
    void detachViewer(ViewerKey viewer, bool cancelConnection);
    void restoreViewerModes(const ViewerNegotiation& negotiation, ViewerKey viewer);
    void markStatusViewer(ViewerKey viewer);
    ViewerNegotiation viewerNegotiation(ViewerKey viewer) const;
    bool hasViewer(ViewerKey viewer) const;
    bool isH264Viewer(ViewerKey viewer) const;
    std::pair<std::int64_t, std::int64_t> viewerCapacity() const;
    std::shared_ptr<IMediaViewerConnection> viewerConnection(ViewerKey viewer) const;

    // The viewer protocol: each decoded message of an admitted viewer.
    void handleViewerMessage(const AmbervaleTouchEvent& message, ViewerKey viewer);
    void viewerReadEnded(ViewerKey viewer, const std::optional<std::string>& error);
    void handleStreamHealth(const std::optional<std::string>& text, ViewerKey viewer);
    void sendRefusalAndClose(const AmbervaleStreamRefusal& refusal,
                             const std::shared_ptr<IMediaViewerConnection>& connection);
    // A new target may be one that viewers admitted to the old one may not
    // watch (a teammate's viewer and the owner's desktop): each such viewer
    // is refused and closed before a frame of it is captured.
    void refuseViewersWhoMayNotWatch();

    // Tiers and status.
    void applyPerfTier(StreamPerfTier tier, const std::string& reason, bool restart);
    void applyStreamPrefs(const std::optional<std::string>& tierText, ViewerKey viewer);
    void sendStreamStatus(ViewerKey viewer);
    AmbervaleViewerMetrics viewerMetrics(ViewerKey viewer) const;

    // Delivery.
    void enableH264ForViewer(bool enabled, ViewerKey viewer);
    void sendKeyframeToJoiner(ViewerKey viewer);
    // The viewer takes IDR access units only from now, and the next frame
    // is encoded as one.
    void startResync(ViewerKey viewer);
    // The keyframe finishEncode gives a viewer waiting for one; that frame's
    // fan-out then skips the viewer.
    void serveWaitingKeyframe(const SharedBytes& tagged, ViewerKey viewer);
    void sendFrame(const SharedBytes& payload, ViewerKey viewer, FrameMark mark);
    void sendStatusPayload(const Bytes& payload, ViewerKey viewer);
    void frameSendCompleted(const std::optional<std::string>& error, ViewerKey viewer, std::size_t byteCount,
                            FrameMark mark);
    void statusSendCompleted(const std::optional<std::string>& error, ViewerKey viewer);
    void sendParked(ViewerKey viewer, bool afterFrame);
    void countDroppedFrame(ViewerKey viewer);
    void recordDelivery(ViewerKey viewer, std::int64_t byteCount, bool isKeyframe);
    void checkPrefsHints();
    void viewerStateChanged(ViewerKey viewer, IMediaViewerConnection::State state, const std::string& error);

    // ---- end of the viewer operations ----

    // ---- Viewer input: simulators, Mac windows and displays ----------------
    // Input events reach the engine through routeViewerInput (a viewer's
    // message) and handleTouchEvent (every other caller). Both return at
    // once: the events wait in the input queue and are handled one after
    // another by one task on the main actor, which awaits every call that
    // could block (X, scripts, the HID bridge, the simulator tool) on a
    // worker.

    // What input is delivered through; set by whoever makes the engine.
    // Without a poster synthesized events are dropped; without a script
    // runner every script fails as unavailable.
    struct InputServices {
        std::shared_ptr<IX11EventPoster> poster;
        std::shared_ptr<IAppleScriptRunner> scripts;
        // A teammate's simulator screenshot, taken in its sandbox
        // (AmbervaleSimulatorShot::forTeammate in the host); throws naming
        // why it cannot be. Without one a teammate's screenshot is refused.
        std::function<AmbervaleSimulatorShot(const std::string& teammate)> teammateShot{};
    };
    void setInputServices(InputServices services) { inputServices = std::move(services); }

    // A viewer's input event. Answers the refusal to send to that viewer
    // (and then close it) when the event names another device and no
    // foreign handler takes it; otherwise the event is queued and nothing
    // is answered.
    std::optional<AmbervaleStreamRefusal> routeViewerInput(const AmbervaleTouchEvent& event, ViewerKey viewer);
    // Queues an event for handling in arrival order; `teammate` is whose
    // client sent it (none: the owner's or the host's own), for what the
    // event starts on its behalf.
    void handleTouchEvent(AmbervaleTouchEvent event, ViewerKey viewer = nullptr,
                          std::optional<std::string> teammate = std::nullopt);
    // Drops the events a viewer sent that still wait (it left or moved).
    void dropQueuedInput(ViewerKey viewer);
    // Handles one event now; the queue's task awaits this for each event.
    boost::asio::awaitable<void> processTouchEvent(AmbervaleTouchEvent event);

    // The Mac window or display target's input.
    boost::asio::awaitable<void> handleMacTargetInput(AmbervaleTouchEvent event);
    boost::asio::awaitable<void> raiseMacTarget();
    boost::asio::awaitable<void> postPointerEvent(AmbervaleTouchEvent event);
    boost::asio::awaitable<void> postKeyboardEvents(AmbervaleTouchEvent event);

    // The input tables and the placing of points.
    static bool isHardwareEventType(std::string_view type);
    static std::optional<std::uint16_t> virtualKeyCode(std::string_view name);
    static SynthesizedInputEvent::Flags modifierFlags(const std::optional<std::string>& modifiers);
    // Where a frame fraction lands on the desktop for the current target.
    std::pair<double, double> pointerPoint(double x, double y) const;
    void updateClickState(std::pair<double, double> point);

    static constexpr const char* kSimulatorBundleID = "com.apple.iphonesimulator";
    static constexpr double kSimulatorTopInset = 0.022;
    static constexpr auto kReleaseDelay = std::chrono::milliseconds(60);
    static constexpr auto kMenuFallbackDelay = std::chrono::milliseconds(120);
    static constexpr auto kRotationSettle = std::chrono::milliseconds(450);
    static constexpr auto kSoftRaiseInterval = std::chrono::milliseconds(1500);
    static constexpr auto kControlRaiseInterval = std::chrono::seconds(2);
    static constexpr auto kPointerRaiseInterval = std::chrono::milliseconds(800);
    static constexpr auto kKeyboardRaiseInterval = std::chrono::seconds(1);
    static constexpr auto kBoundsRefreshInterval = std::chrono::milliseconds(200);


private:
    boost::asio::awaitable<void> drainInput();
    // The simulator target's input.
    boost::asio::awaitable<void> handleSimulatorInput(AmbervaleTouchEvent event);
    boost::asio::awaitable<void> resolveDeviceFromWindowTitle();
    boost::asio::awaitable<void> handleHardwareButton(AmbervaleTouchEvent event);
    boost::asio::awaitable<bool> sendKeyboardThroughHID(AmbervaleTouchEvent event);
    boost::asio::awaitable<bool> ensureSimulatorWindowReady(bool raiseIfUnknown, bool logNote);
    boost::asio::awaitable<bool> raiseSimulatorWindow(std::string name);
    boost::asio::awaitable<void> logRaiseFailure(std::string name);
    boost::asio::awaitable<void> performSimulatorMenuAction(AmbervaleTouchEvent event);
    boost::asio::awaitable<void> rotateSimulator(bool right);
    boost::asio::awaitable<void> setSimulatorOrientation(std::optional<std::string> word);
    boost::asio::awaitable<void> refreshAfterRotation();
    boost::asio::awaitable<void> takeSimulatorScreenshot(std::string udid, std::optional<std::string> teammate);
    boost::asio::awaitable<AppleScriptOutcome> runScript(std::string source);
    boost::asio::awaitable<void> runAppleScript(std::string source, std::string label);
    boost::asio::awaitable<bool> hidAvailable();
    boost::asio::awaitable<bool> pressHIDButton(std::string udid, std::string name);
    // Runs a task on the main actor later, while the engine exists.
    void after(Clock::Duration delay, std::function<boost::asio::awaitable<void>(SimulatorStreamEngine&)> work);
    void spawnTask(std::function<boost::asio::awaitable<void>(SimulatorStreamEngine&)> work);
    // Synthesized events.
    boost::asio::awaitable<std::optional<SynthesizedInputDelivery>> inputDelivery();
    boost::asio::awaitable<void> postSynthesized(std::vector<SynthesizedInputEvent> events,
                                                 std::optional<std::pair<double, double>> warp);
    SynthesizedInputEvent mouseEvent(SynthesizedInputEvent::Kind kind, SynthesizedInputEvent::Button button,
                                     std::pair<double, double> point);
    boost::asio::awaitable<void> postMouseEvent(SynthesizedInputEvent::Kind kind, SynthesizedInputEvent::Button button,
                                                std::pair<double, double> point);
    boost::asio::awaitable<void> postScrollEvent(std::pair<double, double> point, double dx, double dy);
    boost::asio::awaitable<void> postClick(std::pair<double, double> point);
    // ---- end of viewer input ------------------------------------------------

private:
    friend struct test::StreamEnginePeer;
    explicit SimulatorStreamEngine(Environment environment);

    // Starts a main-actor task that runs the request when the engine still
    // exists.
    void spawnEnsureStreaming(std::string reason, bool force);
    std::stop_source startTimer(Clock::Duration interval, std::function<void(SimulatorStreamEngine&)> onFire);
    boost::asio::awaitable<void> startByKind(const std::string& reason, bool force);
    boost::asio::awaitable<void> focusDeviceTask(bool changed);
    boost::asio::awaitable<std::optional<bool>> prepareHID(std::string udid);
    boost::asio::awaitable<std::vector<AmbervaleSimulatorInfo>> listDevices();
    boost::asio::awaitable<std::optional<DesktopMonitor>> displayNamed(std::optional<std::int64_t> displayID);

    // Capture helpers.
    boost::asio::awaitable<void> startStream(ScreenCaptureConfiguration configuration);
    bool runningStreamKeepsRate() const;
    boost::asio::awaitable<std::optional<ShareableWindow>> findSimulatorWindow(const ShareableContent& content);
    std::optional<ShareableWindow> rebindMacWindow(const ShareableContent& content);
    boost::asio::awaitable<ScreenCaptureRect> captureWindowBounds(const ShareableWindow& window,
                                                                  const ShareableContent& content);
    boost::asio::awaitable<void> noteCapturedSimulatorWindow(const std::string& title);
    std::optional<ShareableWindow> heldWindow(const std::vector<ShareableWindow>& windows,
                                              std::optional<std::uint32_t> windowID) const;
    ScreenCaptureConfiguration makeStreamConfiguration(ScreenCaptureTargetKind kind, std::uint32_t targetID) const;
    std::string captureSizeText(double width, double height) const;

    // Encoding helpers.
    bool keyframeWanted() const;
    void publishKeyframe(const Bytes& accessUnit);

    // refreshTargetBounds helpers.
    void locateWindowTarget(const std::vector<ShareableWindow>& candidates);
    void locateSimulatorTarget(const std::vector<ShareableWindow>& candidates);

    void log(const std::string& message) const;

    const Environment env_;
    // Starts as the environment's; the host may replace it after the engine
    // exists.
    std::shared_ptr<SimulatorIndigoHID> hid_;
    AdaptiveStreamTier tiers_;
    StreamEncoder encoder_;
    ViewerInputQueue inputQueue_;
    // Whose event the input task handles now (ViewerInputQueue::QueuedInput).
    std::optional<std::string> inputTeammate_;
    PointerClickState pointer_;
    std::optional<std::stop_source> perfTimer_;
    StreamCapture capture_;
    StreamViewers viewers_;

    // What the engine shows, the simulator it prefers and that one's screen.
    std::optional<std::string> preferredDeviceName;
    std::optional<std::string> preferredDeviceUDID;
    AmbervaleStreamTarget streamTarget = AmbervaleStreamTarget::simulator(std::nullopt);
    double guestScreenWidthPx = 0;
    double guestScreenHeightPx = 0;
    bool macShareTargetPinned = false;
    std::optional<std::string> lastCapturedSimulatorWindowTitle;
    bool capturing_ = false;

    // What others hand the engine through the setters.
    PermissionChange onPermissionChange;
    std::string sessionLabel = "default";
    CapacityProvider capacityProvider;
    ViewerCountChange onViewerCountChange;
    TargetRequest targetRequestHandler;
    ForeignInput foreignInputHandler;
    InputServices inputServices;
    FrameObserver frameObserver;

    // How often input raises the target's window.
    TimePoint lastPointerRaiseAt = kDistantPast;
    TimePoint lastSoftRaiseAt = kDistantPast;
    std::optional<TimePoint> controlWindowRaisedAt;
    TimePoint lastKeyboardRaiseAt = kDistantPast;
};

}  // namespace velto
