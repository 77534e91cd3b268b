#include "MacAmbervaleKit/media/DesktopAppleScriptRunner.hpp"

#include "MacAmbervaleKit/media/SimulatorMenuScripts.hpp"
#include "platform/IDesktopSession.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

DesktopAppleScriptRunner::DesktopAppleScriptRunner(std::shared_ptr<IDesktopSession> desktop)
    : desktop_(std::move(desktop)) {}

AppleScriptOutcome DesktopAppleScriptRunner::run(const std::string& source) {
    const auto name = SimulatorMenuScripts::raisedName(source);
    if (!name) return AppleScriptOutcome::failed(kUnavailable);
    try {
        for (const DesktopWindow& window : desktop_->windows()) {
            // Contains, case and all, as the script's own test does.
            if (window.wmClass != "Simulator" || window.title.find(*name) == std::string::npos) continue;
            desktop_->activateWindow(window.id);
            return {true, true, std::nullopt, {}};
        }
        return {true, false, std::nullopt, {}};
    } catch (const Error& error) {
        return AppleScriptOutcome::failed(error.message());
    }
}

}  // namespace velto
