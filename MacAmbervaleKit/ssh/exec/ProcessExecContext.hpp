#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/exec/IExecChannel.hpp"
#include "MacAmbervaleKit/ssh/exec/ProcessExecDelegate.hpp"

namespace velto {

// One exec on a session channel: the bash child, the pipes between it and
// the channel, and the exit report. It lives in its connection's poll loop:
// the loop asks it which descriptors to watch, hands it what became ready,
// and lets it move bytes without ever blocking.
//
// The exit status goes out only after the child has ended, both of its
// output streams have reached end-of-file and every byte of them has been
// written to the channel, and not before the dialect's delays have passed
// since the child ended; then end-of-file, then close. No output tail is lost.
//
// A process the child left behind (`sleep 600 &`, a daemon) may hold the
// output pipes open long after the child is gone. Once the child has been
// reaped and its streams have been quiet for kQuietOutputGrace, the exit is
// reported without waiting for their end; output that keeps coming is still
// forwarded first, and the grace counts from its last byte. The leftover
// process is never signalled; the pipes close with the report, so a later
// write of its own meets a closed pipe, as it would once any session ended.
class ProcessExecContext {
public:
    using Clock = std::chrono::steady_clock;

    // How long the output of a reaped child may stay open without a byte
    // before its exit is reported anyway.
    static constexpr std::chrono::seconds kQuietOutputGrace{2};

    // Starts the child of a launch plan; when it cannot be started the context
    // reports exit status 127 without output.
    static std::unique_ptr<ProcessExecContext> start(const ExecLaunch& launch, IExecChannel& channel);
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
    // When pump must run again even if no descriptor becomes ready.
    std::optional<Clock::time_point> wakeAt() const;

    // Client data for the child's standard input; answers how many bytes were
    // taken. Bytes not taken stay with the channel until takeHeldInput.
    std::size_t clientData(const char* data, std::size_t size);
    void clientEOF();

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

    explicit ProcessExecContext(IExecChannel& channel) : channel_(&channel) {}

    bool launch(const ExecLaunch& launch);
    void readOutput(Output& output);
    void writeOutput(Output& output, ExecStream stream);
    void flushStandardInput();
    void feedHeldInput();
    void closeStandardInput();
    void reap();
    void reportExitWhenDue();
    bool outputOpen() const { return stdout_.fd >= 0 || stderr_.fd >= 0; }
    bool outputPending() const { return stdout_.hasPending() || stderr_.hasPending(); }
    // When the exit may be reported once nothing is left to forward.
    Clock::time_point exitDueAt() const;
    // The child is gone and its streams are quiet but still open: one last
    // look for bytes written meanwhile; true when there were none.
    bool outputStayedQuiet();

    IExecChannel* channel_;
    AmbervaleSSHClientDialect dialect_ = AmbervaleSSHClientDialect::native;
    bool needsStdin_ = false;
    std::chrono::milliseconds exitDelay_{0};

    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool running_ = false;
    std::optional<int> exitStatus_;
    Clock::time_point reportAt_{};
    // The later of the child's end and the last output byte read after it.
    Clock::time_point quietSince_{};

    int stdinFd_ = -1;
    std::string stdinPending_;
    bool inputHeld_ = false;
    bool clientEOF_ = false;
    Output stdout_;
    Output stderr_;
    std::size_t stdinBytes_ = 0;
    std::size_t stdoutBytes_ = 0;

    bool exitReported_ = false;
    bool channelGone_ = false;

    // Where this context's descriptors sit in the loop's poll array.
    std::size_t pollBase_ = 0;
    int stdoutSlot_ = -1, stderrSlot_ = -1, stdinSlot_ = -1, pidSlot_ = -1;
};

}  // namespace velto
