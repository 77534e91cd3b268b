#pragma once

#include <map>
#include <optional>
#include <string>

namespace velto {

// The desktop side of simulator control: revealing the simulator app after a
// boot and closing the windows that show one device. Both need the owner's
// desktop, so SimctlService reaches them through this interface and works
// without one (NoSimulatorAppWindows) where no desktop is wired in.
class ISimulatorAppWindows {
public:
    virtual ~ISimulatorAppWindows() = default;

    // Starts or reveals the simulator app without taking the owner's focus,
    // then tucks its windows away. Called after every successful boot, with
    // the boot's environment (absent: the host's). Never fails: the device
    // is booted whether or not its app shows.
    virtual void revealSimulatorApp(const std::optional<std::map<std::string, std::string>>& environment) = 0;

    // Closes the app's windows that show the device of that name; throws an
    // Error when windows it should close stay open.
    virtual void closeSimulatorWindow(const std::string& deviceName) = 0;
};

// Does nothing: a host without a desktop shows no simulator windows.
class NoSimulatorAppWindows final : public ISimulatorAppWindows {
public:
    void revealSimulatorApp(const std::optional<std::map<std::string, std::string>>&) override {}
    void closeSimulatorWindow(const std::string&) override {}
};

}  // namespace velto
