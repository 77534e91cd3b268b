// Screen capture and input injection rights, the login item and the
// setting that starts accepting at launch.

#include "MacAmbervaleKit/device/ScreenRecordingPermissionError.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "platform/XDGAutostartLoginItem.hpp"

namespace velto {
namespace {

constexpr const char* kCaptureWorking = "Capture working";
constexpr const char* kScreenRecordingRequired =
    "The X display in DISPLAY cannot be opened: simulator and screen streams need it.";
constexpr const char* kStaleGrant =
    "The X display answers, but this build can’t capture it. Check that DISPLAY and XAUTHORITY name the session "
    "you are logged into and that xhost admits this user, then Quit & Relaunch.";
constexpr const char* kCaptureGlitch = "Capture glitch (the X display still answers). Stream will retry.";
constexpr const char* kBlockedWhileGranted =
    "The X display answers, but capture of it is refused — check XAUTHORITY and xhost, then Quit & Relaunch.";

bool isRefusal(const std::optional<ScreenProbeResult>& probe) {
    return probe && (std::holds_alternative<ScreenProbeDenied>(*probe) ||
                     std::holds_alternative<ScreenProbeDeniedStale>(*probe));
}

}  // namespace

bool AmbervaleRuntime::preflight() { return env_.desktop->screenCapturePreflight(); }

boost::asio::awaitable<ScreenProbeResult> AmbervaleRuntime::probeScreenCapture() {
    const bool passed = preflight();
    const auto failure = env_.desktop->shareableContent();
    if (!failure) co_return ScreenProbeOK{};
    // The desktop's failures carry no separate failure reason.
    if (isScreenRecordingPermissionError(failure->domain, failure->code, failure->description, "")) {
        co_return passed ? ScreenProbeResult(ScreenProbeDeniedStale{}) : ScreenProbeResult(ScreenProbeDenied{});
    }
    co_return passed ? ScreenProbeResult(ScreenProbeOK{}) : ScreenProbeResult(ScreenProbeUnknown{failure->description});
}

void AmbervaleRuntime::applyScreenProbe(const ScreenProbeResult& result) {
    if (std::holds_alternative<ScreenProbeOK>(result)) {
        screenRecordingOK.set(true);
        screenRecordingStale.set(false);
        screenRecordingDetail.set(kCaptureWorking);
    } else if (std::holds_alternative<ScreenProbeDenied>(result)) {
        screenRecordingOK.set(false);
        screenRecordingStale.set(false);
        screenRecordingDetail.set(kScreenRecordingRequired);
    } else if (std::holds_alternative<ScreenProbeDeniedStale>(result)) {
        screenRecordingOK.set(false);
        screenRecordingStale.set(true);
        screenRecordingDetail.set(kStaleGrant);
    } else {
        screenRecordingOK.set(false);
        screenRecordingStale.set(preflight());
        screenRecordingDetail.set(std::get<ScreenProbeUnknown>(result).description);
    }
    permissionsNeedRelaunch.set(!(screenRecordingOK.value() && accessibilityOK.value()));
}

boost::asio::awaitable<void> AmbervaleRuntime::refreshPermissions(bool force) {
    auto self = shared_from_this();
    accessibilityOK.set(env_.desktop->accessibilityTrusted());
    bool freshProbe = false;
    bool passed = false;
    if (force) {
        skipScreenCaptureKitProbe_ = false;
        freshProbe = true;
        passed = preflight();
    } else if (preflight()) {
        passed = true;
        if (lastScreenProbe_ && !std::holds_alternative<ScreenProbeOK>(*lastScreenProbe_)) {
            skipScreenCaptureKitProbe_ = false;
            freshProbe = true;
        }
    }
    if (skipScreenCaptureKitProbe_ && !freshProbe && lastScreenProbe_) {
        applyScreenProbe(*lastScreenProbe_);
    } else {
        const ScreenProbeResult result = co_await probeScreenCapture();
        lastScreenProbe_ = result;
        skipScreenCaptureKitProbe_ = isRefusal(lastScreenProbe_);
        applyScreenProbe(result);
    }
    logRuntime("permissions screen=" + flagText(screenRecordingOK.value()) + " stale=" + flagText(screenRecordingStale.value()) +
               " ax=" + flagText(accessibilityOK.value()) + " preflight=" + flagText(passed) +
               " detail=" + screenRecordingDetail.value());
}

void AmbervaleRuntime::applyCapturePermissionChange(bool ok, const std::string& detail) {
    if (ok) {
        screenRecordingOK.set(true);
        screenRecordingStale.set(false);
        screenRecordingDetail.set(kCaptureWorking);
        permissionsNeedRelaunch.set(!accessibilityOK.value());
        lastScreenProbe_ = ScreenProbeOK{};
        skipScreenCaptureKitProbe_ = false;
        return;
    }
    if (preflight()) {
        if (lastScreenProbe_ && std::holds_alternative<ScreenProbeOK>(*lastScreenProbe_)) {
            screenRecordingOK.set(true);
            screenRecordingStale.set(false);
            screenRecordingDetail.set(kCaptureGlitch);
            permissionsNeedRelaunch.set(!accessibilityOK.value());
            return;
        }
        screenRecordingOK.set(false);
        screenRecordingStale.set(true);
        screenRecordingDetail.set(detail.empty() ? kBlockedWhileGranted : detail);
        lastScreenProbe_ = ScreenProbeDeniedStale{};
        permissionsNeedRelaunch.set(true);
        return;
    }
    screenRecordingOK.set(false);
    screenRecordingStale.set(false);
    screenRecordingDetail.set(detail.empty() ? kScreenRecordingRequired : detail);
    lastScreenProbe_ = ScreenProbeDenied{};
    permissionsNeedRelaunch.set(true);
}

void AmbervaleRuntime::promptAccessibilityIfNeeded() {
    accessibilityOK.set(env_.desktop->accessibilityTrusted());
    if (accessibilityOK.value() || didPromptAccessibilityThisLaunch_) return;
    didPromptAccessibilityThisLaunch_ = true;
    env_.desktop->requestAccessibility();
    accessibilityOK.set(env_.desktop->accessibilityTrusted());
}

void AmbervaleRuntime::refreshLoginItemStatus() {
    switch (env_.loginItem->status()) {
    case LoginItemStatus::notRegistered:
        openAtLogin.set(false);
        openAtLoginDetail.set("Off.");
        openAtLoginNeedsAttention.set(false);
        break;
    case LoginItemStatus::enabled:
        openAtLogin.set(true);
        openAtLoginDetail.set("Enabled — Ambervale opens when you log in.");
        openAtLoginNeedsAttention.set(false);
        break;
    case LoginItemStatus::requiresApproval:
        openAtLogin.set(false);
        openAtLoginDetail.set("The autostart entry in ~/.config/autostart is turned off (Hidden or "
                              "X-GNOME-Autostart-enabled=false): turn Open at Login off and on, or enable it in "
                              "your desktop’s startup applications.");
        openAtLoginNeedsAttention.set(true);
        break;
    case LoginItemStatus::notFound:
        openAtLogin.set(false);
        openAtLoginDetail.set("The autostart entry starts a program that is gone — turn Open at Login off and on "
                              "to point it at this copy.");
        openAtLoginNeedsAttention.set(true);
        break;
    case LoginItemStatus::unknown:
        openAtLogin.set(false);
        openAtLoginDetail.set("The autostart entry in ~/.config/autostart cannot be read.");
        openAtLoginNeedsAttention.set(true);
        break;
    }
}

void AmbervaleRuntime::setOpenAtLogin(bool on) {
    try {
        if (on) {
            env_.loginItem->registerItem();
        } else if (env_.loginItem->status() != LoginItemStatus::notRegistered) {
            env_.loginItem->unregisterItem();
        }
        logRuntime("openAtLogin=" + flagText(on));
    } catch (const std::exception& error) {
        lastError.set(std::string("Open at Login: ") + error.what());
        logRuntime(std::string("openAtLogin failed: ") + error.what());
    }
    refreshLoginItemStatus();
}

void AmbervaleRuntime::setAutoStartAccepting(bool on) {
    autoStartAccepting.set(on);
    storeSetting("autoStartAccepting", [&] { defaults_->setBool("autoStartAccepting", on); });
    logRuntime("autoStartAccepting=" + flagText(on));
}

// The desktop keeps its login programs as entries in the autostart folder;
// the owner manages them there.
void AmbervaleRuntime::openLoginItemsSettings() {
    if (!env_.fileManager) return;
    env_.fileManager->reveal(XDGAutostartLoginItem::defaultEntryFile().parent_path());
}

}  // namespace velto
