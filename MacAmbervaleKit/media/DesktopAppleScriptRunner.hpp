#pragma once

#include <memory>

#include "MacAmbervaleKit/media/IAppleScriptRunner.hpp"

namespace velto {

class IDesktopSession;

// The scripts this desktop can honour. The raise script becomes an
// activation of the first simulator window (WM_CLASS "Simulator") whose
// title holds the name, answering whether one did; the simulator app's
// menus do not exist here, so every other script fails as unavailable.
class DesktopAppleScriptRunner final : public IAppleScriptRunner {
public:
    explicit DesktopAppleScriptRunner(std::shared_ptr<IDesktopSession> desktop);

    AppleScriptOutcome run(const std::string& source) override;

private:
    std::shared_ptr<IDesktopSession> desktop_;
};

}  // namespace velto
