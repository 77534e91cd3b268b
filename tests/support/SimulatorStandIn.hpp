#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"
#include "support/TestSupport.hpp"

namespace velto::test {

// The stand-in simulator tool's table folder for one test. Booting a device
// there starts a display server that outlives the tool, so going away shuts
// down every device the test left booted, which stops those servers.
class SimulatorStandIn {
public:
    SimulatorStandIn() = default;
    ~SimulatorStandIn() { simctl({"shutdown", "all"}); }
    SimulatorStandIn(const SimulatorStandIn&) = delete;
    SimulatorStandIn& operator=(const SimulatorStandIn&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }

    // Only the stand-in's folder and the system's on the PATH.
    std::map<std::string, std::string> environment() const {
        return {
            {"PATH", std::string(VELTO_BINARY_DIR) + "/tests/xcrun-standin:/usr/bin:/bin"},
            {"VELTO_SIM_STANDIN_DIR", path().string()},
        };
    }

    // Runs `xcrun simctl <arguments>` in that environment.
    ProcessResult simctl(const std::vector<std::string>& arguments) const {
        ProcessRequest request;
        request.argv = {"xcrun", "simctl"};
        request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
        request.environment = environment();
        return ProcessRunner::shared().run(request);
    }

private:
    TempDir folder_;
};

}  // namespace velto::test
