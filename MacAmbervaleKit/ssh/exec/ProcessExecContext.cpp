#include "MacAmbervaleKit/ssh/exec/ProcessExecContext.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/ssh/ChildOutputPacing.hpp"
#include "MacAmbervaleKit/ssh/exec/SpawnArgKeepAlive.hpp"
#include "native/PseudoTerminal.hpp"
#include "native/PtyShellSpawner.hpp"
#include "platform/ChildLaunch.hpp"
#include "platform/ProcessStartFailure.hpp"

namespace velto {
namespace {


void closeDescriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A pipe whose two ends are close-on-exec, so no other child inherits them.
struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    ~Pipe() {
        closeDescriptor(read);
        closeDescriptor(write);
    }
};

void fillSpawnStrings(SpawnArgKeepAlive& strings, const ExecLaunch& launch) {
    std::vector<std::string> argv{launch.argv0.empty() ? launch.executable : launch.argv0};
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    strings.setArguments(argv);
    strings.setEnvironment(launch.environment);
}

// The child starts in a session of its own with default signal handling (the
// host ignores SIGPIPE, a shell pipeline must not), an empty signal mask,
// the pipes as 0, 1 and 2 and no descriptor above them.
int spawnChild(const ExecLaunch& launch, int stdinFd, int stdoutFd, int stderrFd, pid_t& pid) {
    ChildLaunch child;
    child.allSignalsDefault().group(ChildLaunch::Group::session);
    child.stream(0, stdinFd).stream(1, stdoutFd).stream(2, stderrFd).directory(launch.workingDirectory);

    SpawnArgKeepAlive strings;
    fillSpawnStrings(strings, launch);
    return child.start(pid, launch.executable.c_str(), strings.argv.data(), strings.envp.data());
}

// A terminal side of 0 is one the client did not give; such a terminal
// starts at 80x24, as one without any size would.
unsigned short terminalSide(int requested, unsigned short fallback) {
    if (requested <= 0) return fallback;
    return static_cast<unsigned short>(std::min(requested, 65535));
}


// Collects a child that outlived its connection, so it never stays a zombie.
void reapInBackground(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

std::unique_ptr<ProcessExecContext> ProcessExecContext::start(const ExecLaunch& launch, IExecChannel& channel) {
    return start(launch, channel, SystemClock::shared());
}

std::unique_ptr<ProcessExecContext> ProcessExecContext::start(const ExecLaunch& launch, IExecChannel& channel,
                                                              const BlockingClock& clock, LeftoverOutputDrain& drain) {
    std::unique_ptr<ProcessExecContext> context(new ProcessExecContext(channel, clock, drain));
    context->dialect_ = launch.dialect;
    context->needsStdin_ = launch.needsStdin;
    context->quietBound_ = launch.drainDelay + launch.reportDelay;
    if (!context->launch(launch)) {
        context->stderr_.pending = "velto: " + context->launchFailure_ + "\n";
        context->exit_ = ChildExit::exited(ProcessExecDelegate::kLaunchFailedStatus);
        context->quietSince_ = clock.now();
    }
    return context;
}

std::unique_ptr<ProcessExecContext> ProcessExecContext::denied(const ExecDenial& denial, IExecChannel& channel) {
    std::unique_ptr<ProcessExecContext> context(
        new ProcessExecContext(channel, SystemClock::shared(), LeftoverOutputDrain::shared()));
    context->stderr_.pending = denial.message;
    context->exit_ = ChildExit::exited(ProcessExecDelegate::kDeniedStatus);
    context->quietSince_ = context->clock_->now();
    return context;
}

ProcessExecContext::~ProcessExecContext() {
    closeDescriptor(stdinFd_);
    closeDescriptor(stdout_.fd);
    closeDescriptor(stderr_.fd);
    closeDescriptor(pidfd_);
    if (running_) reapInBackground(pid_);
}

bool ProcessExecContext::launch(const ExecLaunch& launch) {
    onTerminal_ = launch.terminal.has_value();
    const pid_t pid = onTerminal_ ? spawnOnTerminal(launch) : spawnOnPipes(launch);
    if (pid < 0) return false;
    pid_ = pid;
    running_ = true;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ < 0) {
        // Without a way to learn of its end the child cannot be served.
        launchFailure_ = std::string("cannot watch the command: pidfd_open: ") + std::strerror(errno);
        logSSH("exec process.run failed: " + launchFailure_);
        ::kill(pid, SIGKILL);
        reapInBackground(pid);
        running_ = false;
        pid_ = -1;
        closeDescriptor(stdinFd_);
        closeDescriptor(stdout_.fd);
        closeDescriptor(stderr_.fd);
        return false;
    }
    setNonBlocking(stdinFd_);
    setNonBlocking(stdout_.fd);
    if (stderr_.fd >= 0) setNonBlocking(stderr_.fd);
    logSSH("exec pid=" + std::to_string(pid) + (onTerminal_ ? " pty+pumps" : " private-pipes+pumps") +
           " dialect=" + std::string(rawValue(dialect_)) + " needsStdin=" + flagText(needsStdin_));
    return true;
}

pid_t ProcessExecContext::spawnOnPipes(const ExecLaunch& launch) {
    Pipe input, output, error;
    if (!input.open() || !output.open() || !error.open()) {
        launchFailure_ = std::string("cannot make the command's pipes: ") + std::strerror(errno);
        logSSH("exec process.run failed: " + launchFailure_);
        return -1;
    }
    pid_t pid = -1;
    int rc = spawnChild(launch, input.read, output.write, error.write, pid);
    if (rc != 0) {
        launchFailure_ = "cannot start the command: " + ProcessStartFailure::describe(rc);
        logSSH("exec process.run failed: " + launchFailure_);
        return -1;
    }
    std::swap(stdinFd_, input.write);
    std::swap(stdout_.fd, output.read);
    std::swap(stderr_.fd, error.read);
    return pid;
}

// The command leads a session whose controlling terminal is the slave side,
// as a shell's does; the host keeps the master side twice, once to read the
// command's output and once to write the client's input, so that the
// client's end of input closes only the latter, as it would with pipes.
pid_t ProcessExecContext::spawnOnTerminal(const ExecLaunch& launch) {
    const TerminalRequest& request = *launch.terminal;
    PseudoTerminal terminal = PseudoTerminal::open(terminalSide(request.rows, 24), terminalSide(request.columns, 80));
    if (terminal.master < 0) {
        launchFailure_ = std::string("cannot open a terminal: ") + std::strerror(errno);
        logSSH("exec process.run failed: " + launchFailure_);
        return -1;
    }
    const int input = ::fcntl(terminal.master, F_DUPFD_CLOEXEC, 0);
    SpawnArgKeepAlive strings;
    fillSpawnStrings(strings, launch);
    if (const std::string path = terminal.slavePath(); launch.namesTerminal && !path.empty()) {
        // The command's SSH_TTY names the terminal it starts on.
        auto environment = launch.environment;
        environment[SSHSessionOrigin::kTerminalVariable] = path;
        strings.setEnvironment(environment);
    }
    pid_t pid = -1;
    if (input >= 0) {
        pid = spawnPtyShell(terminal.slave, terminal.master, launch.workingDirectory.c_str(), strings.argv.data(),
                            strings.envp.data(), launch.executable.c_str());
    }
    const int error = errno;
    ::close(terminal.slave);
    if (pid < 0) {
        launchFailure_ = "cannot start the command: " + ProcessStartFailure::describe(error);
        logSSH("exec process.run failed: " + launchFailure_);
        ::close(terminal.master);
        if (input >= 0) ::close(input);
        return -1;
    }
    stdout_.fd = terminal.master;
    stdinFd_ = input;
    return pid;
}

void ProcessExecContext::appendPollDescriptors(std::vector<pollfd>& fds) {
    stdoutSlot_ = stderrSlot_ = stdinSlot_ = pidSlot_ = -1;
    pollBase_ = fds.size();
    auto add = [&](int fd, short events, int& slot) {
        slot = static_cast<int>(fds.size() - pollBase_);
        fds.push_back(pollfd{fd, events, 0});
    };
    if (!channelGone_) {
        const bool backlogged = channel_->outputBacklogged();
        if (stdout_.fd >= 0 && !stdout_.hasPending() && !backlogged) add(stdout_.fd, POLLIN, stdoutSlot_);
        if (stderr_.fd >= 0 && !stderr_.hasPending() && !backlogged) add(stderr_.fd, POLLIN, stderrSlot_);
        if (stdinFd_ >= 0 && (!stdinPending_.empty() || inputHeld_)) add(stdinFd_, POLLOUT, stdinSlot_);
    }
    if (running_ && pidfd_ >= 0) add(pidfd_, POLLIN, pidSlot_);
}

void ProcessExecContext::handleEvents(const std::vector<pollfd>& fds) {
    auto ready = [&](int slot) {
        return slot >= 0 && fds[pollBase_ + static_cast<std::size_t>(slot)].revents != 0;
    };
    if (ready(stdoutSlot_)) readOutput(stdout_);
    if (ready(stderrSlot_)) readOutput(stderr_);
    if (ready(stdinSlot_)) flushStandardInput();
    if (ready(pidSlot_)) reap();
}

void ProcessExecContext::pump() {
    if (channelGone_) return;
    writeOutput(stdout_, ExecStream::standardOutput);
    writeOutput(stderr_, ExecStream::standardError);
    if (stdinFd_ < 0 && inputHeld_) {
        // The child no longer reads: drop what the client still sends, so its
        // window stays open until the exit report ends the channel.
        char sink[ChildOutputPacing::kChunkSize];
        while (channel_->takeHeldInput(sink, sizeof sink) > 0) {
        }
        inputHeld_ = false;
    }
    reportExitWhenDue();
}

std::optional<ProcessExecContext::TimePoint> ProcessExecContext::wakeAt() const {
    if (channelGone_ || exitReported_ || !exit_ || outputPending()) return std::nullopt;
    // While earlier output still waits for the socket the pipes are not read,
    // so their silence means nothing yet; the socket wakes the loop.
    if (outputOpen() && channel_->outputBacklogged()) return std::nullopt;
    return exitDueAt();
}

ProcessExecContext::TimePoint ProcessExecContext::exitDueAt() const {
    if (!outputOpen()) return quietSince_;
    return quietSince_ + quietBound_;
}

void ProcessExecContext::readOutput(Output& output) {
    if (output.fd < 0 || output.hasPending()) return;
    output.pending.resize(ChildOutputPacing::kChunkSize);
    output.offset = 0;
    for (;;) {
        ssize_t n = ::read(output.fd, output.pending.data(), ChildOutputPacing::kChunkSize);
        if (n > 0) {
            output.pending.resize(static_cast<std::size_t>(n));
            if (&output == &stderr_) noteErrorText(output.pending);
            if (exit_) quietSince_ = clock_->now();
            return;
        }
        output.pending.clear();
        if (n == 0) {
            closeDescriptor(output.fd);
            return;
        }
        if (errno == EINTR) {
            output.pending.resize(ChildOutputPacing::kChunkSize);
            continue;
        }
        if (errno == EAGAIN) return;
        if (errno != EBADF && errno != EIO) {
            const char* name = &output == &stdout_ ? "stdout" : "stderr";
            logSSH(std::string("exec pump ") + name + " read errno=" + std::to_string(errno));
        }
        closeDescriptor(output.fd);
        return;
    }
}

void ProcessExecContext::noteErrorText(const std::string& bytes) {
    constexpr std::size_t kKept = LogLineText::kStartFailureBytes;
    if (errorLineKept_) return;
    const std::size_t end = bytes.find('\n');
    firstErrorLine_ += bytes.substr(0, std::min(end, kKept - firstErrorLine_.size()));
    errorLineKept_ = end != std::string::npos || firstErrorLine_.size() >= kKept;
}

void ProcessExecContext::writeOutput(Output& output, ExecStream stream) {
    for (int turn = 0; turn < ChildOutputPacing::kChunksPerTurn; ++turn) {
        while (output.hasPending()) {
            std::size_t written =
                channel_->write(stream, output.pending.data() + output.offset, output.pending.size() - output.offset);
            if (written == 0) return;
            output.offset += written;
            if (stream == ExecStream::standardOutput) stdoutBytes_ += written;
        }
        output.pending.clear();
        output.offset = 0;
        // Take the next chunk at once while the channel keeps up, rather than
        // waiting for the next turn of the loop.
        if (output.fd < 0 || channel_->outputBacklogged()) return;
        readOutput(output);
        if (!output.hasPending()) return;
    }
}

std::size_t ProcessExecContext::clientData(const char* data, std::size_t size) {
    if (channelGone_ || stdinFd_ < 0) return size;  // nobody reads it any more
    if (!stdinPending_.empty() || inputHeld_) {
        inputHeld_ = true;
        return 0;
    }
    std::size_t taken = 0;
    while (taken < size) {
        ssize_t n = ::write(stdinFd_, data + taken, size - taken);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        closeDescriptor(stdinFd_);
        return size;
    }
    stdinBytes_ += taken;
    if (taken < size) inputHeld_ = true;
    return taken;
}

void ProcessExecContext::flushStandardInput() {
    char buffer[ChildOutputPacing::kChunkSize];
    for (;;) {
        while (!stdinPending_.empty() && stdinFd_ >= 0) {
            ssize_t n = ::write(stdinFd_, stdinPending_.data(), stdinPending_.size());
            if (n > 0) {
                stdinBytes_ += static_cast<std::size_t>(n);
                stdinPending_.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                return;
            } else {
                stdinPending_.clear();
                closeDescriptor(stdinFd_);
            }
        }
        if (stdinFd_ < 0 || !inputHeld_) break;
        std::size_t n = channel_->takeHeldInput(buffer, sizeof buffer);
        if (n == 0) {
            inputHeld_ = false;
            break;
        }
        stdinPending_.assign(buffer, n);
    }
    if (clientEOF_ && stdinPending_.empty() && !inputHeld_ && stdinFd_ >= 0) closeStandardInput();
}

void ProcessExecContext::clientEOF() {
    clientEOF_ = true;
    if (stdinFd_ >= 0 && stdinPending_.empty() && !inputHeld_) closeStandardInput();
}

void ProcessExecContext::windowChange(int columns, int rows) {
    // Either copy of the terminal's master side will do.
    const int master = stdout_.fd >= 0 ? stdout_.fd : stdinFd_;
    if (!onTerminal_ || master < 0 || columns <= 0 || rows <= 0) return;
    winsize size{static_cast<unsigned short>(std::min(rows, 65535)), static_cast<unsigned short>(std::min(columns, 65535)),
                 0, 0};
    // The kernel tells the terminal's foreground process group (SIGWINCH).
    ::ioctl(master, TIOCSWINSZ, &size);
}

void ProcessExecContext::clientStoppedReading() {
    if (channelGone_ || exitReported_ || outputUnread_) return;
    outputUnread_ = true;
    // On pipes this is the only reading end of standard output. On a
    // terminal it is the copy of the master side that reads; the copy that
    // takes the client's input keeps the terminal up until that input ends.
    closeDescriptor(stdout_.fd);
    stdout_.pending.clear();
    stdout_.offset = 0;
    logSSH("exec pid=" + std::to_string(pid_) + " stdout closed: the client stopped reading after " +
           std::to_string(stdoutBytes_) + "B");
}

void ProcessExecContext::closeStandardInput() {
    closeDescriptor(stdinFd_);
    logSSH("exec pump stdin EOF total=" + std::to_string(stdinBytes_) + "B");
}

void ProcessExecContext::reap() {
    int status = 0;
    pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == 0 || (result < 0 && errno == EINTR)) return;
    running_ = false;
    closeDescriptor(pidfd_);
    if (result < 0) status = 0;  // already collected elsewhere: nothing better to report
    const bool signalled = WIFSIGNALED(status);
    const int raw = signalled ? WTERMSIG(status) : WEXITSTATUS(status);
    exit_ = ChildExit::ofWaitStatus(status);
    quietSince_ = clock_->now();
    logSSH("exec exit dialect=" + std::string(rawValue(dialect_)) + " pid=" + std::to_string(pid_) +
           " status=" + std::to_string(exit_->status) + " raw=" + std::to_string(raw) +
           " reason=" + (signalled ? "2" : "1") + " in=" + std::to_string(stdinBytes_) +
           "B out=" + std::to_string(stdoutBytes_) + "B stdin=" + flagText(needsStdin_));
}

void ProcessExecContext::reportExitWhenDue() {
    if (exitReported_ || channelGone_ || !exit_ || outputPending()) return;
    if (outputOpen() && (clock_->now() < exitDueAt() || !outputStayedQuiet())) return;
    closeDescriptor(stdinFd_);
    exitReported_ = true;
    if (!exit_->signal && exit_->status == ProcessExecDelegate::kLaunchFailedStatus && !firstErrorLine_.empty()) {
        // Said once the output is drained, so the line the command wrote is all here.
        logSSH("exec exit pid=" + std::to_string(pid_) + " status=" + std::to_string(exit_->status) +
               " stderr=" + LogLineText::clientText(firstErrorLine_, LogLineText::kStartFailureBytes));
    }
    channel_->finish(*exit_);
}

bool ProcessExecContext::outputStayedQuiet() {
    // Output the connection has not taken yet may still be waiting in the pipes.
    if (channel_->outputBacklogged()) return false;
    readOutput(stdout_);
    readOutput(stderr_);
    if (outputPending()) {
        writeOutput(stdout_, ExecStream::standardOutput);
        writeOutput(stderr_, ExecStream::standardError);
        return false;
    }
    if (!outputOpen()) return true;
    logSSH("exec exit pid=" + std::to_string(pid_) + " output still held open by a leftover process; reporting");
    // Nothing more goes to a channel that is about to end.
    letGoOfOutput();
    return true;
}

void ProcessExecContext::letGoOfOutput() {
    if (onTerminal_) {
        closeDescriptor(stdout_.fd);
        closeDescriptor(stderr_.fd);
        return;
    }
    bool refused = false;
    for (Output* output : {&stdout_, &stderr_}) {
        if (output->fd < 0) continue;
        refused = !drain_->adopt(output->fd) || refused;
        output->fd = -1;
    }
    if (refused) {
        logSSH("exec pid=" + std::to_string(pid_) + " leftover output closed: the host already reads " +
               std::to_string(drain_->held()) + " leftover outputs");
    }
}

void ProcessExecContext::terminate() {
    channelGone_ = true;
    closeDescriptor(stdinFd_);
    if (running_) {
        // A command cut off while it runs loses its output, as under sshd.
        ::kill(pid_, SIGTERM);
        closeDescriptor(stdout_.fd);
        closeDescriptor(stderr_.fd);
    } else {
        // Only what the ended command left behind holds the output.
        letGoOfOutput();
    }
    stdout_.pending.clear();
    stderr_.pending.clear();
    stdout_.offset = stderr_.offset = 0;
    inputHeld_ = false;
}

bool ProcessExecContext::finished() const { return (exitReported_ || channelGone_) && !running_; }

}  // namespace velto
