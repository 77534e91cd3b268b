#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"

namespace velto {

// One program to run, started directly (no shell is involved unless argv names one).
struct ProcessRequest {
    // argv[0] is the program: a text with a "/" is used as the path, a bare
    // name is looked up in the PATH of the child's environment.
    std::vector<std::string> argv{};
    // The child's whole environment; absent means this process's environment.
    std::optional<std::map<std::string, std::string>> environment{};
    // Absent means this process's working directory.
    std::optional<std::filesystem::path> workingDirectory{};
    // Written to the child's standard input, which is then closed; absent
    // means the child reads /dev/null.
    std::optional<std::string> standardInput{};
    // After this long the child and everything in its process group get
    // SIGKILL; absent means no limit.
    std::optional<std::chrono::milliseconds> timeout{};
    // Once standard output and standard error together pass this many bytes,
    // the child and its process group get SIGKILL and no more is read, so a
    // runaway tool cannot fill memory; absent means no limit.
    std::optional<std::size_t> outputLimit{};
};

struct ProcessResult {
    // The exit status when the child exited; meaningless when it was signalled.
    int exitCode = 0;
    // The signal that ended the child, when one did.
    std::optional<int> terminationSignal{};
    // The timeout ran out and the child was killed.
    bool timedOut = false;
    // The output passed the request's limit and the child was killed; the
    // outputs hold what was read up to the limit.
    bool outputLimitExceeded = false;
    std::string standardOutput{};
    std::string standardError{};

    bool succeeded() const { return !timedOut && !outputLimitExceeded && !terminationSignal && exitCode == 0; }
};

// The program could not be started (not found, not executable, bad working
// directory, no resources). code() is the errno value behind it.
class ProcessLaunchError : public Error {
public:
    ProcessLaunchError(int errnoValue, const std::string& message) : Error("ProcessRunner", errnoValue, message) {}
};

// Runs a program to its end and hands back what it wrote. Callers take the
// interface so that their tests can script the answers (FakeProcessRunner).
class IProcessRunner {
public:
    virtual ~IProcessRunner() = default;
    // Blocks until the child has ended and been reaped. Throws
    // ProcessLaunchError when it cannot be started; never throws for a child
    // that fails, is signalled or times out.
    virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// The real runner on posix_spawn. The child gets its own process group (so a
// timeout reaches the grandchildren too), default signal dispositions, an
// empty signal mask and no descriptor above 2; every descriptor made here is
// close-on-exec, so no other child inherits the pipes. Without a timeout the
// runner waits until the child has ended and both output pipes are closed,
// which includes grandchildren that keep them open. Safe to call from several
// threads at once.
class ProcessRunner final : public IProcessRunner {
public:
    ProcessResult run(const ProcessRequest& request) override;

    // One runner for callers that take no other.
    static ProcessRunner& shared();

    // This process's environment, as a starting point for a child's.
    static std::map<std::string, std::string> inheritedEnvironment();

    // The first executable regular file named name in the ":"-separated
    // folders of searchPath (empty entries mean the working directory).
    static std::optional<std::filesystem::path> findExecutable(const std::string& name, const std::string& searchPath);
};

}  // namespace velto
