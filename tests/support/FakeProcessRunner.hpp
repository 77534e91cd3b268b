#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"

namespace velto {

// A scripted IProcessRunner for the tests of its callers: answers by argv,
// records every request, starts nothing.
class FakeProcessRunner final : public IProcessRunner {
public:
    using Handler = std::function<ProcessResult(const ProcessRequest&)>;

    // Every later request whose argv equals argv gets result (a later answer
    // for the same argv replaces an earlier one).
    void respond(std::vector<std::string> argv, ProcessResult result);
    // Requests whose argv equals argv are answered by handler, which may throw
    // ProcessLaunchError to stand for a program that cannot be started.
    void respond(std::vector<std::string> argv, Handler handler);
    // Answers requests no respond() matches. Without one such a request throws
    // ProcessLaunchError (ENOENT), like a program that is not installed.
    void setFallback(Handler handler);

    std::vector<ProcessRequest> requests() const;

    ProcessResult run(const ProcessRequest& request) override;

private:
    static ProcessResult withinOutputLimit(ProcessResult result, std::optional<std::size_t> limit);

    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, Handler> handlers_;
    Handler fallback_;
    std::vector<ProcessRequest> requests_;
};

}  // namespace velto
