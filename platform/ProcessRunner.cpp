#include "platform/ProcessRunner.hpp"

#include "platform/ChildLaunch.hpp"
#include "platform/ProcessStartFailure.hpp"
#include "platform/RunningProcessGroups.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

extern char** environ;

namespace velto {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void throwLaunchError(int error, const std::string& what) {
    throw ProcessLaunchError(error, what + ": " + ProcessStartFailure::describe(error));
}

// A close-on-exec descriptor at 3 or above: the child's file actions dup2 the
// pipe ends onto 0..2, which would be a no-op (keeping close-on-exec) if an
// end already had one of those numbers because this process closed its own.
FileDescriptor aboveStandardStreams(int fd) {
    if (fd > 2) return FileDescriptor(fd);
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = errno;
    ::close(fd);
    if (moved < 0) throwLaunchError(error, "cannot move a pipe descriptor");
    return FileDescriptor(moved);
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwLaunchError(errno, "cannot create a pipe");
    Pipe pipe;
    pipe.read = aboveStandardStreams(fds[0]);
    pipe.write = aboveStandardStreams(fds[1]);
    return pipe;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string searchPathOf(const ProcessRequest& request) {
    if (request.environment) {
        auto it = request.environment->find("PATH");
        return it != request.environment->end() ? it->second : kDefaultSearchPath;
    }
    const char* path = std::getenv("PATH");
    return path ? path : kDefaultSearchPath;
}

std::filesystem::path resolveProgram(const ProcessRequest& request) {
    const std::string& name = request.argv.front();
    if (name.empty()) throwLaunchError(ENOENT, "cannot start a program with an empty name");
    if (name.find('/') != std::string::npos) return name;
    auto found = ProcessRunner::findExecutable(name, searchPathOf(request));
    if (!found) throw ProcessLaunchError(ENOENT, "cannot start " + name + ": not found in PATH");
    return *found;
}

std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

FileDescriptor openPidfd(pid_t pid) {
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end a
// host that has not ignored it. Block it on this thread for the write and
// swallow the one the write raised.
ssize_t writeWithoutSIGPIPE(int fd, const char* data, std::size_t size) {
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    ssize_t written = ::write(fd, data, size);
    int error = errno;
    if (written < 0 && error == EPIPE && !sigismember(&pendingBefore, SIGPIPE)) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// What the poll loop of one child follows from its request.
struct ChildOptions {
    std::optional<std::size_t> outputLimit;
    std::optional<std::size_t> keptBytesPerStream;
    std::optional<std::chrono::milliseconds> readAfterExit;
    std::vector<TimeoutSignal> timeoutSignals;
    bool endsWithHost = false;
    bool keepsLastBytes = false;
    std::stop_token stop;

    static ChildOptions of(const ProcessRequest& request) {
        ChildOptions options{request.outputLimit,    request.keptBytesPerStream, request.readAfterExit,
                             request.timeoutSignals, request.endsWithHost,       request.keepsLastBytes,
                             request.stop};
        if (options.timeoutSignals.empty()) options.timeoutSignals.push_back(TimeoutSignal{SIGKILL});
        return options;
    }
};

// The parent's side of one running child: its pipes, its pidfd and what it
// has written so far.
class Child {
public:
    Child(pid_t pid, Pipe& out, Pipe& err, std::optional<Pipe>& in, const std::optional<std::string>& input,
          ChildOptions options)
        : pid_(pid),
          pidfd_(openPidfd(pid)),
          out_(std::move(out.read)),
          err_(std::move(err.read)),
          options_(std::move(options)),
          listedSlot_(options_.endsWithHost ? RunningProcessGroups::add(pid) : -1) {
        if (in) {
            in_ = std::move(in->write);
            input_ = *input;
            setNonBlocking(in_.get());
            if (input_.empty()) in_.reset();
        }
        setNonBlocking(out_.get());
        setNonBlocking(err_.get());
    }

    ~Child() {
        // Only reached with the child unreaped when something threw midway:
        // do not leave it running or as a zombie.
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            RunningProcessGroups::remove(listedSlot_);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ProcessResult wait(std::optional<SteadyClock::time_point> deadline) {
        // The stop request wakes the poll through an eventfd.
        if (options_.stop.stop_possible()) wake_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        const int wakeFd = wake_.get();
        std::stop_callback onStop(options_.stop, [wakeFd] {
            if (wakeFd >= 0) ::eventfd_write(wakeFd, 1);
        });
        while (!finished()) {
            const auto now = SteadyClock::now();
            if (deadline && !result_.timedOut && now >= *deadline && deadlineApplies()) expire(now);
            if (!result_.timedOut && !reaped_ && options_.stop.stop_requested()) {
                result_.stopped = true;
                expire(now);
            }
            escalate(now);
            pollOnce(wakeTime(deadline));
        }
        result_.readCutAfterExit = options_.readAfterExit && (out_.valid() || err_.valid());
        finishTails();
        // A stopped child went through the time-out's steps, but did not time out.
        if (result_.stopped) result_.timedOut = false;
        return std::move(result_);
    }

private:
    // After a kill the outputs are not waited for unless readAfterExit says
    // how long: a grandchild outside the process group could hold them open
    // for ever.
    bool finished() const {
        if (!reaped_) return false;
        if (!out_.valid() && !err_.valid()) return true;
        if (options_.readAfterExit) return SteadyClock::now() >= exitedAt_ + *options_.readAfterExit;
        return killed();
    }

    bool killed() const { return result_.timedOut || result_.outputLimitExceeded; }

    // With readAfterExit, the timeout is the child's: the short read after
    // its end has a bound of its own.
    bool deadlineApplies() const { return !(reaped_ && options_.readAfterExit); }

    bool escalating() const { return result_.timedOut && !reaped_ && nextStep_ < options_.timeoutSignals.size(); }

    void expire(SteadyClock::time_point now) {
        result_.timedOut = true;
        in_.reset();
        nextStep_ = 0;
        nextSignalAt_ = now;
    }

    void escalate(SteadyClock::time_point now) {
        while (escalating() && now >= nextSignalAt_) {
            const TimeoutSignal& step = options_.timeoutSignals[nextStep_++];
            signalGroup(step.signal);
            nextSignalAt_ = now + step.pauseAfter;
            // A step without a pause goes on only when the child still runs
            // right after the signal.
            if (step.pauseAfter.count() == 0) tryReap();
        }
    }

    void exceedOutputLimit() {
        result_.outputLimitExceeded = true;
        in_.reset();
        // Killed before its pipes close: a writer that died of SIGPIPE first
        // could let the child end on its own terms.
        signalGroup(SIGKILL);
        out_.reset();
        err_.reset();
    }

    void signalGroup(int signal) {
        // While the child is unreaped its pid (and so its group id) cannot be
        // reused, which makes these signals safe.
        if (!reaped_) {
            ::kill(-pid_, signal);
            ::kill(pid_, signal);
        }
    }

    std::optional<SteadyClock::time_point> nextEvent(std::optional<SteadyClock::time_point> deadline) const {
        std::optional<SteadyClock::time_point> next;
        auto consider = [&next](SteadyClock::time_point at) {
            if (!next || at < *next) next = at;
        };
        if (deadline && !result_.timedOut && deadlineApplies()) consider(*deadline);
        if (escalating()) consider(nextSignalAt_);
        if (reaped_ && options_.readAfterExit) consider(exitedAt_ + *options_.readAfterExit);
        return next;
    }

    int wakeTime(std::optional<SteadyClock::time_point> deadline) const {
        // Without a pidfd (kernels before 5.3) the child's end is noticed by polling.
        int fallback = pidfd_.valid() || reaped_ ? -1 : 20;
        const auto next = nextEvent(deadline);
        if (!next) return fallback;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
        int untilNext = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60000)));
        return fallback < 0 ? untilNext : std::min(untilNext, fallback);
    }

    void pollOnce(int timeoutMilliseconds) {
        pollfd fds[5];
        int count = 0;
        auto add = [&](const FileDescriptor& fd, short events) {
            if (fd.valid()) fds[count++] = pollfd{fd.get(), events, 0};
        };
        add(out_, POLLIN);
        add(err_, POLLIN);
        add(in_, POLLOUT);
        if (!reaped_) add(pidfd_, POLLIN);
        if (!options_.stop.stop_requested()) add(wake_, POLLIN);
        if (count == 0 && reaped_) return;
        int ready = ::poll(fds, static_cast<nfds_t>(count), timeoutMilliseconds);
        if (ready < 0 && errno != EINTR) throwLaunchError(errno, "poll on a child's pipes failed");
        drain(out_, result_.standardOutput, result_.standardOutputBytes);
        drain(err_, result_.standardError, result_.standardErrorBytes);
        feed();
        tryReap();
    }

    std::size_t outputRoom() const {
        if (!options_.outputLimit) return SIZE_MAX;
        const std::size_t held = result_.standardOutput.size() + result_.standardError.size();
        return held >= *options_.outputLimit ? 0 : *options_.outputLimit - held;
    }

    std::size_t streamRoom(const std::string& stream) const {
        if (!options_.keptBytesPerStream || options_.keepsLastBytes) return SIZE_MAX;
        const std::size_t kept = *options_.keptBytesPerStream;
        return stream.size() >= kept ? 0 : kept - stream.size();
    }

    // Keeping the last bytes trims the front once twice the amount is held,
    // so each byte is moved a bounded number of times.
    void keepTail(std::string& stream) const {
        if (!options_.keepsLastBytes || !options_.keptBytesPerStream) return;
        const std::size_t kept = *options_.keptBytesPerStream;
        if (stream.size() > 2 * kept) stream.erase(0, stream.size() - kept);
    }

    void finishTails() {
        for (std::string* stream : {&result_.standardOutput, &result_.standardError}) {
            if (options_.keepsLastBytes && options_.keptBytesPerStream && stream->size() > *options_.keptBytesPerStream) {
                stream->erase(0, stream->size() - *options_.keptBytesPerStream);
            }
        }
    }

    void drain(FileDescriptor& fd, std::string& into, std::size_t& total) {
        if (!fd.valid()) return;
        char buffer[16384];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0) {
                const std::size_t read = static_cast<std::size_t>(n);
                const std::size_t room = outputRoom();
                total += read;
                into.append(buffer, std::min({room, streamRoom(into), read}));
                keepTail(into);
                if (read > room) return exceedOutputLimit();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            fd.reset();  // end of file, or an error that ends this stream
            return;
        }
    }

    void feed() {
        while (in_.valid()) {
            std::size_t left = input_.size() - inputOffset_;
            ssize_t n = writeWithoutSIGPIPE(in_.get(), input_.data() + inputOffset_, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n < 0) {
                in_.reset();  // the child closed its input: the rest is not wanted
                return;
            }
            inputOffset_ += static_cast<std::size_t>(n);
            if (inputOffset_ == input_.size()) in_.reset();
        }
    }

    void tryReap() {
        if (reaped_) return;
        // Looked at without reaping first, so the group leaves the table
        // while its id still cannot be reused.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
        if (info.si_pid != pid_) return;
        RunningProcessGroups::remove(listedSlot_);
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        if (done != pid_) return;
        reaped_ = true;
        exitedAt_ = SteadyClock::now();
        pidfd_.reset();
        if (WIFEXITED(status)) {
            result_.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result_.terminationSignal = WTERMSIG(status);
        }
        if (killed()) {
            drain(out_, result_.standardOutput, result_.standardOutputBytes);
            drain(err_, result_.standardError, result_.standardErrorBytes);
        }
    }

    pid_t pid_;
    FileDescriptor pidfd_;
    FileDescriptor out_;
    FileDescriptor err_;
    FileDescriptor in_;
    FileDescriptor wake_;
    std::string input_;
    std::size_t inputOffset_ = 0;
    ChildOptions options_;
    int listedSlot_ = -1;
    std::size_t nextStep_ = 0;
    SteadyClock::time_point nextSignalAt_{};
    SteadyClock::time_point exitedAt_{};
    bool reaped_ = false;
    ProcessResult result_;
};

// Where a request without a limit is reported, and the programs reported
// already: a caller that forgets its limit is named once, not at every run.
struct MissingLimitLog {
    std::mutex lock;
    LogSink log;
    std::set<std::string> named;
};

MissingLimitLog& missingLimitLog() {
    static auto* log = new MissingLimitLog;
    return *log;
}

std::string runnerProgramName(const ProcessRequest& request) {
    if (request.argv.empty()) return "a program";
    const std::string& path = request.argv.front();
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::chrono::milliseconds limitOf(const ProcessRequest& request) {
    return request.timeout.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
        ProcessRunner::defaultTimeLimit));
}

// Whole seconds as they are; a part of a second with as few digits as it needs.
std::string limitSecondsText(std::chrono::milliseconds limit) {
    const long long milliseconds = std::max<long long>(limit.count(), 0);
    std::string text = std::to_string(milliseconds / 1000);
    const long long rest = milliseconds % 1000;
    if (rest == 0) return text;
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    return text + "." + fraction;
}

void reportMissingLimit(const ProcessRequest& request) {
    const std::string program = runnerProgramName(request);
    LogSink log;
    {
        auto& missing = missingLimitLog();
        std::lock_guard guard(missing.lock);
        // Bounded: the names are the host's own programs, but never grow
        // the set without end.
        if (!missing.log || missing.named.size() >= 256 || !missing.named.insert(program).second) return;
        log = missing.log;
    }
    log(program + " was started without a time limit; it is ended after " +
            limitSecondsText(limitOf(request)) + " s",
        "process");
}

}  // namespace

std::string ProcessRunner::timeLimitMessage(const ProcessRequest& request) {
    return runnerProgramName(request) + " did not finish within " + limitSecondsText(limitOf(request)) + " s and was ended";
}

void ProcessRunner::setLog(LogSink log) {
    auto& missing = missingLimitLog();
    std::lock_guard guard(missing.lock);
    missing.log = std::move(log);
}

ProcessRunner& ProcessRunner::shared() {
    static ProcessRunner runner;
    return runner;
}

std::map<std::string, std::string> ProcessRunner::inheritedEnvironment() {
    std::map<std::string, std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        out.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return out;
}

std::optional<std::filesystem::path> ProcessRunner::findExecutable(const std::string& name,
                                                                   const std::string& searchPath) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = searchPath.find(':', start);
        std::string folder = searchPath.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::filesystem::path candidate = std::filesystem::path(folder.empty() ? std::string(".") : folder) / name;
        if (isExecutableFile(candidate)) return candidate;
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

ProcessResult ProcessRunner::run(const ProcessRequest& request) {
    if (request.argv.empty()) throw ProcessLaunchError(EINVAL, "cannot start a program without argv");
    const auto start = SteadyClock::now();
    std::filesystem::path program = resolveProgram(request);

    Pipe out = makePipe();
    Pipe err = makePipe();
    std::optional<Pipe> in;
    if (request.standardInput) in = makePipe();

    ChildLaunch launch;
    if (in) {
        launch.stream(0, in->read.get());
    } else {
        launch.nullStream(0, O_RDONLY);
    }
    launch.stream(1, out.write.get()).stream(2, err.write.get());
    if (request.workingDirectory) launch.directory(request.workingDirectory->string());
    // Ignored signals (SIGPIPE in the host) would otherwise stay ignored in the child.
    launch.allSignalsDefault().group(ChildLaunch::Group::own);

    std::vector<std::string> arguments = request.argv;
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<std::string> environmentTexts;
    std::vector<char*> envp;
    if (request.environment) {
        environmentTexts = environmentEntries(*request.environment);
        envp = pointersTo(environmentTexts);
    }

    pid_t pid = 0;
    int spawned = launch.start(pid, program.c_str(), argv.data(), request.environment ? envp.data() : environ);
    if (spawned != 0) throwLaunchError(spawned, "cannot start " + program.string());

    out.write.reset();
    err.write.reset();
    if (in) in->read.reset();

    std::optional<SteadyClock::time_point> deadline;
    if (!request.waitsWithoutLimit) {
        if (!request.timeout) reportMissingLimit(request);
        deadline = start + limitOf(request);
    }
    Child child(pid, out, err, in, request.standardInput, ChildOptions::of(request));
    return child.wait(deadline);
}

}  // namespace velto
