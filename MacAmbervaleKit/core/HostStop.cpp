#include "MacAmbervaleKit/core/HostStop.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/RunningProcessGroups.hpp"

namespace velto {
namespace {

// The kinds of job one line names; 513 parties could be under way at once.
constexpr std::size_t kNamedKinds = 8;

std::string jobsText(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " blocked job" : " blocked jobs");
}

}  // namespace

std::string HostStop::abandonedLine(const BlockingWork::JobsUnderWay& jobs) {
    std::size_t total = 0;
    std::string kinds;
    std::size_t named = 0;
    for (const auto& [label, count] : jobs) {
        total += count;
        if (named == kNamedKinds) continue;
        if (named++ > 0) kinds += ", ";
        kinds += count == 1 ? label : std::to_string(count) + " of " + label;
    }
    if (jobs.size() > kNamedKinds) kinds += ", and " + std::to_string(jobs.size() - kNamedKinds) + " more kinds";
    return "stopping: " + jobsText(total) + " abandoned (" + kinds + ")";
}

void HostStop::endOrAbandon(int status, std::chrono::milliseconds bound, BlockingWork::JobsUnderWay alsoLeft) {
    BlockingWork::JobsUnderWay left = BlockingWork::jobsLeftAfter(bound);
    for (const auto& [label, count] : alsoLeft) left[label] += count;
    if (left.empty()) return;
    AmbervaleFileLogger::logLineSync(abandonedLine(left), "app");
    // The children a client started go with the host, as at every stop;
    // the abandoned jobs' own children are among them when they asked to be.
    RunningProcessGroups::signalAll(SIGKILL);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Exit handlers would destroy the worker pool, which joins its threads,
    // and the contexts the abandoned jobs would resume on.
    ::_exit(status);
}

}  // namespace velto
