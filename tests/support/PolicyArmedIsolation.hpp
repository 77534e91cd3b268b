#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"

namespace velto::test {

// The real team isolation controller for the test programs, armed the way
// the cloud arms it: a signed policy, the cloud's public key ("x" of its key
// set) and this device's id. End-to-end tests sign the policy themselves and
// hand it over in a file:
//   --isolation-policy FILE --isolation-key X --isolation-device ID
struct PolicyArmedIsolation {
    std::string policyFile;
    std::string keyX;
    std::string deviceID;

    // Takes one of the three options; false for any other.
    bool take(const std::string& option, const std::string& value) {
        if (option == "--isolation-policy") {
            policyFile = value;
        } else if (option == "--isolation-key") {
            keyX = value;
        } else if (option == "--isolation-device") {
            deviceID = value;
        } else {
            return false;
        }
        return true;
    }

    bool given() const { return !policyFile.empty() || !keyX.empty() || !deviceID.empty(); }
    bool complete() const { return !policyFile.empty() && !keyX.empty() && !deviceID.empty(); }

    // A controller armed by the policy, its folders in the application
    // folder under $XDG_DATA_HOME. Teammates' home links live under $HOME,
    // so HOME becomes "<dataHome>/home": a test never writes into the real
    // home. The controller armed is the process's shared one, as in the
    // host: the services that reach isolation through it (the coding
    // agent's tools) see the same teammates as the servers. Throws
    // std::runtime_error when the policy is unreadable or refused; call it
    // once per process.
    std::shared_ptr<TeamIsolationController> arm(const std::filesystem::path& dataHome) const {
        auto controller = unarmed(dataHome);
        apply(*controller);
        return controller;
    }

    // The controller before the policy arrives, set up as arm sets it up.
    std::shared_ptr<TeamIsolationController> unarmed(const std::filesystem::path& dataHome) const {
        const auto home = std::filesystem::absolute(dataHome) / "home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        return TeamIsolationController::sharedPointer();
    }

    // Arms the controller with the policy; throws as arm does.
    void apply(TeamIsolationController& controller) const {
        std::ifstream in(policyFile, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + policyFile);
        std::ostringstream token;
        token << in.rdbuf();
        if (!controller.applyIsolationPolicy(trimmed(token.str()), keyX, deviceID) || !controller.isArmed()) {
            throw std::runtime_error("the isolation policy did not arm the controller");
        }
    }

private:
    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        return text;
    }
};

}  // namespace velto::test
