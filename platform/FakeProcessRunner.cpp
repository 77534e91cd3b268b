#include "platform/FakeProcessRunner.hpp"

#include <cerrno>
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
    return handler(request);
}

}  // namespace velto
