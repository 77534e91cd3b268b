#include "support/FakeProcessRunner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

namespace velto {

void FakeProcessRunner::respond(std::vector<std::string> argv, ProcessResult result) {
    respond(std::move(argv), [result = std::move(result)](const ProcessRequest&) { return result; });
}

void FakeProcessRunner::respond(std::vector<std::string> argv, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[std::move(argv)] = std::move(handler);
}

void FakeProcessRunner::setFallback(Handler handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
}

std::vector<ProcessRequest> FakeProcessRunner::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

ProcessResult FakeProcessRunner::run(const ProcessRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto it = handlers_.find(request.argv);
        handler = it != handlers_.end() ? it->second : fallback_;
    }
    // Called without the lock, so a handler may itself use the runner.
    if (!handler) {
        std::string name = request.argv.empty() ? std::string() : request.argv.front();
        throw ProcessLaunchError(ENOENT, "cannot start " + name + ": no scripted answer");
    }
    return withinOutputLimit(handler(request), request.outputLimit);
}

// Scripted output meets the request's limit the way a real child's does: cut
// at the limit and marked as killed for it.
ProcessResult FakeProcessRunner::withinOutputLimit(ProcessResult result, std::optional<std::size_t> limit) {
    if (!limit || result.standardOutput.size() + result.standardError.size() <= *limit) return result;
    result.outputLimitExceeded = true;
    result.terminationSignal = SIGKILL;
    result.standardOutput.resize(std::min(result.standardOutput.size(), *limit));
    result.standardError.resize(std::min(result.standardError.size(), *limit - result.standardOutput.size()));
    return result;
}

}  // namespace velto
