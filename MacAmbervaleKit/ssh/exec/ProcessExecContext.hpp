#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/exec/IExecChannel.hpp"
#include "MacAmbervaleKit/ssh/exec/LeftoverOutputDrain.hpp"
#include "MacAmbervaleKit/ssh/exec/ProcessExecDelegate.hpp"
#include "native/BlockingClock.hpp"

namespace velto {

// One exec on a session channel: the bash child, the pipes (or the
// pseudo-terminal, when the client asked for one) between it and the
// channel, and the exit report. It lives in its connection's poll loop: the
// loop asks it which descriptors to watch, hands it what became ready, and
// lets it move bytes without ever blocking.
//
// The exit status goes out as soon as the child has ended, both of its
// output streams have reached end-of-file and every byte of them has been
// written to the channel; then end-of-file, then close. No output tail is
// lost, and nothing waits longer than that.
//
// A process the child left behind (`sleep 600 &`, a daemon) may hold the
// output open long after the child is gone. Once the child has been reaped
// and its output has been quiet for the dialect's delays (drain plus report,
// counted from the child's end or from the last byte after it), the exit is
// reported without waiting for the end of that output; output that keeps
// coming is still forwarded first. The leftover process is never signalled:
// on pipes the read ends go to the host's LeftoverOutputDrain, which drops
// what it writes from then on until it closes them, so it runs on as under
// sshd; the same holds when the channel goes after the child has ended. On a
// terminal the master side closes with the report, and a later write of the
// leftover process fails (EIO), as with sshd.
class ProcessExecContext {
public:
    using TimePoint = BlockingClock::TimePoint;

    // Starts the child of a launch plan; when it cannot be started the context
    // reports exit status 127 without output. The clock times the quiet
    // output of leftover processes; the host's own clock unless given.
    static std::unique_ptr<ProcessExecContext> start(const ExecLaunch& launch, IExecChannel& channel);
    static std::unique_ptr<ProcessExecContext> start(const ExecLaunch& launch, IExecChannel& channel,
                                                     const BlockingClock& clock,
                                                     LeftoverOutputDrain& drain = LeftoverOutputDrain::shared());
    // Reports a refusal: the message on standard error, then exit status 126.
    static std::unique_ptr<ProcessExecContext> denied(const ExecDenial& denial, IExecChannel& channel);

    ~ProcessExecContext();
    ProcessExecContext(const ProcessExecContext&) = delete;
    ProcessExecContext& operator=(const ProcessExecContext&) = delete;

    // Appends the descriptors to watch now; handleEvents reads their results.
    void appendPollDescriptors(std::vector<pollfd>& fds);
    void handleEvents(const std::vector<pollfd>& fds);
    // Moves whatever can move now and reports the exit when it is due.
    void pump();
    // When pump must run again even if no descriptor becomes ready, on the
    // context's clock.
    std::optional<TimePoint> wakeAt() const;
    const BlockingClock& clock() const { return *clock_; }

    // Client data for the child's standard input; answers how many bytes were
    // taken. Bytes not taken stay with the channel until takeHeldInput.
    std::size_t clientData(const char* data, std::size_t size);
    void clientEOF();
    // A window change of a command on a terminal; nothing for one on pipes.
    void windowChange(int columns, int rows);
    // The client no longer takes standard output (`ssh host cmd | head`):
    // the host lets go of its reading end and drops what it held, so that
    // the command's next write to a pipe fails (SIGPIPE, EPIPE) and it ends
    // as it would under a local pipeline. Standard error, standard input and
    // the exit report go on. On a terminal the command keeps its terminal
    // while the client still writes to it; once neither side of the client
    // uses it, the terminal hangs up.
    void clientStoppedReading();

    // The channel is going away: the child gets SIGTERM if it still runs, the
    // pipes close, and the channel is not touched again.
    void terminate();

    bool exitReported() const { return exitReported_; }
    // Nothing left to do: the exit was reported or the channel is gone, and
    // the child (if any) has been reaped.
    bool finished() const;
    pid_t pid() const { return pid_; }

private:
    struct Output {
        int fd = -1;
        std::string pending;
        std::size_t offset = 0;
        bool hasPending() const { return offset < pending.size(); }
    };

    ProcessExecContext(IExecChannel& channel, const BlockingClock& clock, LeftoverOutputDrain& drain)
        : channel_(&channel), clock_(&clock), drain_(&drain) {}

    bool launch(const ExecLaunch& launch);
    // The child on pipes or on a pseudo-terminal; answers its pid, or -1
    // with the reason logged and kept in launchFailure_.
    pid_t spawnOnPipes(const ExecLaunch& launch);
    pid_t spawnOnTerminal(const ExecLaunch& launch);
    void readOutput(Output& output);
    void noteErrorText(const std::string& bytes);
    void writeOutput(Output& output, ExecStream stream);
    void flushStandardInput();
    void closeStandardInput();
    void reap();
    void reportExitWhenDue();
    bool outputOpen() const { return stdout_.fd >= 0 || stderr_.fd >= 0; }
    bool outputPending() const { return stdout_.hasPending() || stderr_.hasPending(); }
    // When the exit may be reported once nothing is left to forward.
    TimePoint exitDueAt() const;
    // The child is gone and its streams are quiet but still open: one last
    // look for bytes written meanwhile; true when there were none.
    bool outputStayedQuiet();
    // The child has ended and the channel takes no more of its output: what
    // a leftover process still holds open goes to the drain (on pipes), or
    // closes (a terminal's master side).
    void letGoOfOutput();

    IExecChannel* channel_;
    const BlockingClock* clock_;
    LeftoverOutputDrain* drain_;
    AmbervaleSSHClientDialect dialect_ = AmbervaleSSHClientDialect::native;
    bool needsStdin_ = false;
    bool outputUnread_ = false;
    // How long output may stay quiet after the child's end.
    std::chrono::milliseconds quietBound_{0};
    // The command runs on a pseudo-terminal: standard output is its master
    // side, standard input a copy of it, and there is no standard error.
    bool onTerminal_ = false;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool running_ = false;
    std::optional<ChildExit> exit_;
    // The later of the child's end and the last output byte read after it.
    TimePoint quietSince_{};

    int stdinFd_ = -1;
    std::string stdinPending_;
    bool inputHeld_ = false;
    bool clientEOF_ = false;
    Output stdout_;
    Output stderr_;
    // Why the child could not be started; the client reads it on its error
    // stream, as it would read a shell's.
    std::string launchFailure_;
    // The first line of the child's error stream (bounded): a command that
    // ends 127 could not start, and its log line says why (the sandbox's
    // relay, a shell that found no command).
    std::string firstErrorLine_;
    bool errorLineKept_ = false;
    std::size_t stdinBytes_ = 0;
    std::size_t stdoutBytes_ = 0;

    bool exitReported_ = false;
    bool channelGone_ = false;

    // Where this context's descriptors sit in the loop's poll array.
    std::size_t pollBase_ = 0;
    int stdoutSlot_ = -1, stderrSlot_ = -1, stdinSlot_ = -1, pidSlot_ = -1;
};

}  // namespace velto
