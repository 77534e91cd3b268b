#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/ProcessRunner.hpp"

namespace velto {

class ITeamIsolation;
class TenantFolder;

// A PNG screenshot of one simulator, taken by the simulator tool
// (`xcrun simctl io <udid> screenshot <file>`, xcrun found on PATH).
class AmbervaleSimulatorShot {
public:
    // A stuck tool is killed after this long: a screenshot that takes longer
    // is of no use to a viewer, and the worker it holds is needed back.
    static constexpr std::chrono::seconds kToolTimeout{30};

    // A PNG larger than this is no screenshot: a teammate's file is not read.
    static constexpr std::size_t kMaxTeammatePNG = 64 * 1024 * 1024;

    explicit AmbervaleSimulatorShot(IProcessRunner& runner = ProcessRunner::shared()) : runner_(&runner) {}

    // The capture a teammate asked for: the tool starts in the teammate's
    // sandbox, as the teammate, with the teammate's environment (its
    // TeammateLaunch), then through `inner`; the file is written in the
    // teammate's own tmp, which the sandbox shows at the same path, and read
    // back without following a link the teammate may have put there. Throws
    // (TeammateSandboxError or the folder's error, naming the cause) when the
    // teammate's environment or tmp cannot be made; nothing runs then.
    static AmbervaleSimulatorShot forTeammate(std::shared_ptr<ITeamIsolation> isolation, const std::string& userID,
                                              IProcessRunner& inner = ProcessRunner::shared());
    // The same with the teammate's runner and tmp already made.
    AmbervaleSimulatorShot(std::shared_ptr<IProcessRunner> teammateRunner, std::shared_ptr<const TenantFolder> tenantTmp);

    // The PNG's bytes, or none: for a blank udid (nothing is run), a tool that
    // cannot start or fails, or an empty file. Never throws; every run is
    // logged in "media". The tool runs on a worker and the caller resumes on
    // its own executor. The file lives in a private folder made for this
    // capture and is removed on every path.
    boost::asio::awaitable<std::optional<std::string>> capture(std::string udid) const;

private:
    std::optional<std::string> captureNow(const std::string& udid) const;
    // Runs the tool with `file` as its output; answers its status as a shell
    // reports it (-1: it could not start).
    int runTool(const std::string& udid, const std::string& file) const;
    std::optional<std::string> captureInTenantTmp(const std::string& udid, const std::string& tag, int& status) const;

    IProcessRunner* runner_;
    std::shared_ptr<IProcessRunner> ownedRunner_;
    // Where a teammate's file goes; none: a private folder of the host's.
    std::shared_ptr<const TenantFolder> tenantTmp_;
};

}  // namespace velto
