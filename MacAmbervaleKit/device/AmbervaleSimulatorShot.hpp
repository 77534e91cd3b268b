#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "platform/ProcessRunner.hpp"

namespace velto {

// A PNG screenshot of one simulator, taken by the simulator tool
// (`xcrun simctl io <udid> screenshot <file>`, xcrun found on PATH).
class AmbervaleSimulatorShot {
public:
    // A stuck tool is killed after this long: a screenshot that takes longer
    // is of no use to a viewer, and the worker it holds is needed back.
    static constexpr std::chrono::seconds kToolTimeout{30};

    explicit AmbervaleSimulatorShot(IProcessRunner& runner = ProcessRunner::shared()) : runner_(&runner) {}

    // The PNG's bytes, or none: for a blank udid (nothing is run), a tool that
    // cannot start or fails, or an empty file. Never throws; every run is
    // logged in "media". The tool runs on a worker and the caller resumes on
    // its own executor. The file lives in a private folder made for this
    // capture and is removed on every path.
    boost::asio::awaitable<std::optional<std::string>> capture(std::string udid) const;

private:
    std::optional<std::string> captureNow(const std::string& udid) const;

    IProcessRunner* runner_;
};

}  // namespace velto
