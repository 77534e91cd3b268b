#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/LogSink.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// One step of a time-out: a signal for the child's process group, and how
// long to give the child before the next step.
struct TimeoutSignal {
    int signal = SIGKILL;
    std::chrono::milliseconds pauseAfter{0};
};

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
    // After this long the child's process group gets timeoutSignals. Absent
    // means ProcessRunner::defaultTimeLimit, and the runner's log names the
    // program: a host thread never waits on a program for ever by omission.
    std::optional<std::chrono::milliseconds> timeout{};
    // The caller waits as long as the child runs and `timeout` is ignored:
    // only for a child that must not be ended at any limit (xdg-open, which
    // may run the browser in the foreground), waited on by a thread that a
    // stopping host may abandon.
    bool waitsWithoutLimit = false;
    // What a time-out sends to the group, in order. A step is taken only
    // while the child still runs, and its pause is cut short when the child
    // ends. Empty means SIGKILL at once.
    std::vector<TimeoutSignal> timeoutSignals{};
    // Once the child has ended, its pipes are read until they close or until
    // this much later, whichever comes first, so a background process that
    // keeps them open cannot hold the caller. Absent means until they close
    // (and, after a time-out, not at all).
    std::optional<std::chrono::milliseconds> readAfterExit{};
    // Each stream keeps at most this many bytes; the rest is read and
    // dropped, so the child never stalls on a full pipe. Absent means no limit.
    std::optional<std::size_t> keptBytesPerStream{};
    // keptBytesPerStream keeps each stream's last bytes instead of its first:
    // for a command whose end says what happened.
    bool keepsLastBytes = false;
    // A stop request ends the child the way a time-out does (timeoutSignals
    // to its group, then reaping), and the result says it was stopped.
    std::stop_token stop{};
    // While the child runs, its group is listed in RunningProcessGroups, so
    // a host that stops or crashes ends it.
    bool endsWithHost = false;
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
    // A pipe was still open when readAfterExit ran out (something the child
    // started holds it); the outputs end there.
    bool readCutAfterExit = false;
    // The stop token was triggered and the child was ended for it.
    bool stopped = false;
    // How many bytes each stream carried in all, kept or not.
    std::size_t standardOutputBytes = 0;
    std::size_t standardErrorBytes = 0;
    std::string standardOutput{};
    std::string standardError{};

    bool succeeded() const {
        return !timedOut && !stopped && !outputLimitExceeded && !terminationSignal && exitCode == 0;
    }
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

// The real runner: the child starts through ChildLaunch (a vfork-like clone
// that only makes system calls before it execs), then one poll loop per run
// over the output pipes, the input writer and a pidfd of the child, on the
// calling thread. The child gets its own process group (so a time-out
// reaches the grandchildren too), default signal dispositions and no
// descriptor above 2; every descriptor made here is close-on-exec, so no
// other child inherits the pipes. Until the time limit (or without one,
// with waitsWithoutLimit) the runner waits until the child has ended and
// both output pipes are closed, which includes grandchildren that keep them
// open, unless readAfterExit cuts that short. Safe to call from several
// threads at once.
class ProcessRunner final : public IProcessRunner {
public:
    ProcessResult run(const ProcessRequest& request) override;

    // One runner for callers that take no other.
    static ProcessRunner& shared();

    // The limit of a request that sets none: long enough for any install or
    // build a caller forgot to bound, short of for ever.
    static constexpr std::chrono::minutes defaultTimeLimit{10};

    // The error text of a run that reached its limit, the same for every
    // caller: "<program> did not finish within <N> s and was ended", the
    // program being the last component of argv[0] and N the request's limit
    // (defaultTimeLimit when it sets none) in seconds.
    static std::string timeLimitMessage(const ProcessRequest& request);

    // Where the runner reports a request that set no limit (once per
    // program); without one it reports nothing.
    static void setLog(LogSink log);

    // This process's environment, as a starting point for a child's.
    static std::map<std::string, std::string> inheritedEnvironment();

    // The first executable regular file named name in the ":"-separated
    // folders of searchPath (empty entries mean the working directory).
    static std::optional<std::filesystem::path> findExecutable(const std::string& name, const std::string& searchPath);
};

}  // namespace velto
