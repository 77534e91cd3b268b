#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "native/BlockingClock.hpp"
#include "platform/ISimulatorHIDBackend.hpp"
#include "platform/LogSink.hpp"

namespace velto {

// Touches, pointer events, hardware buttons and keys for booted simulators,
// addressed by udid with coordinates normalised to the device's screen. Every
// operation runs on the caller's thread and blocks it for the event's own
// timing (an 80 ms hold before a release, tap and swipe pacing, key strokes),
// which is measured and slept on the injected clock. The per-device state is
// kept under one lock, taken on the caller's thread for each step and never
// across a pause. Failures are answered as false; nothing throws.
class SimulatorIndigoHID {
public:
    // A key of the keyboard usage page, and whether shift must be held for it.
    struct KeyUsage {
        std::uint32_t usage = 0;
        bool needsShift = false;

        bool operator==(const KeyUsage&) const = default;
    };

    // How a swipe of a given duration travels.
    struct SwipePlan {
        int steps = 0;
        std::int64_t pauseMicros = 0;

        bool operator==(const SwipePlan&) const = default;
    };

    static constexpr std::uint32_t kKeyboardPage = 7;
    static constexpr std::uint32_t kLeftControl = 224;
    static constexpr std::uint32_t kLeftShift = 225;
    static constexpr std::uint32_t kLeftAlt = 226;
    static constexpr std::uint32_t kLeftGUI = 227;

    static constexpr BlockingClock::Duration kTouchHold = std::chrono::milliseconds(80);
    static constexpr BlockingClock::Duration kDigitizerTapHold = std::chrono::milliseconds(60);
    static constexpr BlockingClock::Duration kPointerTapHold = std::chrono::milliseconds(120);
    static constexpr BlockingClock::Duration kSwipeSettle = std::chrono::milliseconds(20);
    static constexpr BlockingClock::Duration kButtonHold = std::chrono::milliseconds(50);
    static constexpr BlockingClock::Duration kKeyHold = std::chrono::milliseconds(35);
    static constexpr BlockingClock::Duration kKeyGap = std::chrono::milliseconds(12);

    // log receives the backend's capability line and skipped characters.
    SimulatorIndigoHID(std::shared_ptr<ISimulatorHIDBackend> backend, BlockingClock& clock, LogSink log = {});

    // Loads the backend once; true when it can send anything.
    bool isAvailable();
    // Makes (or finds) the device's client ahead of its first event.
    bool prepareDevice(const std::string& udid);

    bool touchDown(const std::string& udid, double x, double y);
    // Starts a touch first when none is in progress.
    bool touchMove(const std::string& udid, double x, double y);
    bool touchUp(const std::string& udid, double x, double y);
    bool tap(const std::string& udid, double x, double y);
    bool swipe(const std::string& udid, double x1, double y1, double x2, double y2, std::int32_t durationMs);
    bool pressButton(const std::string& udid, std::string_view name);
    bool sendHIDPage(std::uint32_t page, std::uint32_t usage, bool down, const std::string& udid, bool wait);

    // Keyboard: text typed on a US layout, named keys with modifier words.
    // Stops before the next character once `stop` is requested.
    bool typeText(const std::string& udid, std::string_view text, std::stop_token stop = {});
    bool pressKey(const std::string& udid, std::optional<std::string_view> code,
                  std::optional<std::string_view> modifiers = std::nullopt);
    bool pressUsage(std::uint32_t usage, const std::vector<std::uint32_t>& modifiers, const std::string& udid);

    // Sleeps on the HID's clock, for callers that pace their own events.
    void sleepFor(BlockingClock::Duration duration);

    // Why the device has no client right now, or none when it has one.
    std::optional<SimulatorHIDClientError> clientError(const std::string& udid);

    static std::optional<KeyUsage> usageForCharacter(char16_t unit);
    static std::optional<KeyUsage> usageForCode(std::optional<std::string_view> name);
    // The modifier usages a modifier text names, in the fixed press order.
    static std::vector<std::uint32_t> modifierUsages(std::optional<std::string_view> modifiers, bool needsShift);
    static std::uint32_t buttonCode(std::string_view name);
    static SwipePlan swipePlan(std::int32_t durationMs);
    // The identity after `counter`, skipping 0 when it wraps.
    static std::uint32_t nextTouchIdentity(std::uint32_t counter);

private:
    using Client = std::shared_ptr<ISimulatorHIDClient>;
    using PointerEvent = ISimulatorHIDClient::PointerEvent;
    using DigitizerPhase = ISimulatorHIDClient::DigitizerPhase;

    struct Point {
        double x = 0;
        double y = 0;
    };

    ISimulatorHIDBackend::Capabilities capabilities();
    // Under lock_.
    ISimulatorHIDBackend::ClientResult clientFor(const std::string& udid);
    Client clientOrNone(const std::string& udid);
    bool sendPointer(const std::string& udid, double x, double y, PointerEvent event, bool wait);
    bool sendDigitizer(const std::string& udid, double x, double y, DigitizerPhase phase, bool wait);
    bool isPressed(const std::string& udid);
    void forgetTouchDown(const std::string& udid);

    const std::shared_ptr<ISimulatorHIDBackend> backend_;
    BlockingClock& clock_;
    const LogSink log_;

    std::mutex lock_;
    std::optional<ISimulatorHIDBackend::Capabilities> loaded_;
    std::map<std::string, Client> hidClients_;
    std::map<std::string, Point> lastPoints_;
    std::set<std::string> pressedDevices_;
    std::map<std::string, BlockingClock::TimePoint> touchDownTimes_;
    std::map<std::string, std::uint32_t> touchIdentities_;
    std::uint32_t touchIdentityCounter_ = 0;
};

}  // namespace velto
