#include "MacAmbervaleKit/ssh/shell/ProcessShellSession.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/ssh/ChildOutputPacing.hpp"

namespace velto {
namespace {

using Store = DurableShellSessionStore;

// What is still read from a terminal after its shell ended; a background job
// that keeps printing must not hold the channel open for ever.
constexpr std::size_t kDrainAfterExit = 1 << 20;
constexpr int kMinColumns = 20;
constexpr int kMinRows = 8;
constexpr int kMaxWindowSide = 65535;

}  // namespace

ProcessShellSession::ProcessShellSession(ShellAttachment attachment, IShellChannel& channel,
                                         DurableShellSessionStore& store)
    : shell_(std::move(attachment.shell)),
      id_(shell_->id),
      pid_(shell_->childPID),
      process_(shell_->process),
      channel_(&channel),
      store_(store),
      reattached_(attachment.reattached),
      drainBudget_(kDrainAfterExit) {
    const int flags = ::fcntl(shell_->masterFD, F_GETFL);
    if (flags >= 0) ::fcntl(shell_->masterFD, F_SETFL, flags | O_NONBLOCK);
    output_ = Store::marker(reattached_ ? "attached" : "spawned", id_);
    markerLeft_ = output_.size();
    // Output an earlier attach read but could not deliver comes first.
    output_ += shell_->pendingOutput;
    shell_->pendingOutput.clear();
    const auto& terminal = attachment.terminal;
    if (reattached_ && terminal && terminal->hasSize()) windowChange(terminal->columns, terminal->rows);
}

ProcessShellSession::~ProcessShellSession() {
    if (phase_ != Phase::ended) channelGone();
}

void ProcessShellSession::appendPollDescriptors(std::vector<pollfd>& fds) {
    masterSlot_ = exitSlot_ = -1;
    pollBase_ = fds.size();
    if (phase_ == Phase::ended) return;
    auto add = [&](int fd, short events, int& slot) {
        slot = static_cast<int>(fds.size() - pollBase_);
        fds.push_back(pollfd{fd, events, 0});
    };
    if (phase_ == Phase::attached && shell_->masterFD >= 0) {
        short events = 0;
        if (wantsOutput()) events |= POLLIN;
        if (holdsInput()) events |= POLLOUT;
        if (events != 0) add(shell_->masterFD, events, masterSlot_);
    }
    if (!shellEnded_) add(process_->exitNotifyDescriptor(), POLLIN, exitSlot_);
}

void ProcessShellSession::handleEvents(const std::vector<pollfd>& fds) {
    auto revents = [&](int slot) -> short {
        return slot < 0 ? 0 : fds[pollBase_ + static_cast<std::size_t>(slot)].revents;
    };
    if (revents(exitSlot_) != 0) noteExit();
    const short master = revents(masterSlot_);
    if (master == 0 || phase_ != Phase::attached) return;
    if (holdsInput() && (master & (POLLOUT | POLLERR | POLLHUP)) != 0) flushInput();
    if (phase_ == Phase::attached && wantsOutput() && (master & (POLLIN | POLLERR | POLLHUP)) != 0) {
        if (readOutput() == ReadResult::end) finishWithoutParking();
    }
}

void ProcessShellSession::pump() {
    if (phase_ == Phase::ended || channelGone_) return;
    if (phase_ == Phase::exiting) {
        drainAfterExit();
    } else {
        sendPending();
    }
    reportExitWhenDue();
}

bool ProcessShellSession::wantsOutput() {
    return phase_ == Phase::attached && !channelGone_ && !outputUnread_ && outputOffset_ >= output_.size() &&
           !channel_->outputBacklogged();
}

void ProcessShellSession::clientStoppedReading() {
    if (phase_ == Phase::ended || channelGone_ || outputUnread_) return;
    outputUnread_ = true;
    output_.clear();
    outputOffset_ = 0;
    markerLeft_ = 0;
    logShell("shell id=" + id_ + " output no longer read: the client stopped reading");
}

ProcessShellSession::ReadResult ProcessShellSession::readOutput() {
    std::size_t total = 0;
    ReadResult result = ReadResult::again;
    char buffer[ChildOutputPacing::kChunkSize];
    for (int reads = 0; reads < ChildOutputPacing::kChunksPerTurn;) {
        ssize_t n = ::read(shell_->masterFD, buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<std::size_t>(n));
            total += static_cast<std::size_t>(n);
            ++reads;
            if (static_cast<std::size_t>(n) < ChildOutputPacing::kChunkSize) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // End of output (EIO once no process holds the terminal) or a
        // failing terminal: either way nothing more comes.
        result = ReadResult::end;
        break;
    }
    if (total > 0 && !firstOutput_) {
        firstOutput_ = true;
        logShell("shell stdout first " + std::to_string(total) + "B reattach=" + flagText(reattached_));
    }
    if (result == ReadResult::end) return result;
    return total > 0 ? ReadResult::data : ReadResult::again;
}

bool ProcessShellSession::sendPending() {
    while (outputOffset_ < output_.size()) {
        std::size_t written = channel_->write(output_.data() + outputOffset_, output_.size() - outputOffset_);
        if (written == 0) return false;
        outputOffset_ += written;
        markerLeft_ -= std::min(markerLeft_, written);
    }
    output_.clear();
    outputOffset_ = 0;
    return true;
}

// After the shell ended, what it printed last is still in the terminal: read
// it out (as fast as the client takes it) before the exit is reported.
void ProcessShellSession::drainAfterExit() {
    if (outputUnread_) {
        closeMaster();
        return;
    }
    while (sendPending()) {
        if (shell_->masterFD < 0 || !shellEnded_) return;
        if (drainBudget_ == 0) {
            closeMaster();
            return;
        }
        if (channel_->outputBacklogged()) return;
        const std::size_t before = output_.size();
        const ReadResult result = readOutput();
        drainBudget_ -= std::min(drainBudget_, output_.size() - before);
        if (result != ReadResult::data) {
            closeMaster();
            sendPending();
            return;
        }
    }
}

void ProcessShellSession::noteExit() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto ignored = ::read(process_->exitNotifyDescriptor(), &count, sizeof count);
    if (!process_->exitStatus()) return;
    shellEnded_ = true;
    if (phase_ != Phase::attached) return;
    phase_ = Phase::exiting;
    logExitWhenCollected();
}

void ProcessShellSession::finishWithoutParking() {
    if (phase_ != Phase::attached) return;
    phase_ = Phase::exiting;
    logExitWhenCollected();
    process_->endProcessGroup();
    closeMaster();
}

void ProcessShellSession::logExitWhenCollected() {
    process_->whenExited([id = id_](int status) {
        logShell("shell exit id=" + id + " status=" + std::to_string(status));
    });
}

void ProcessShellSession::closeMaster() {
    if (shell_) shell_->closeMaster();
}

void ProcessShellSession::reportExitWhenDue() {
    if (phase_ != Phase::exiting || channelGone_) return;
    if (!shellEnded_ || (shell_ && shell_->masterFD >= 0) || outputOffset_ < output_.size()) return;
    phase_ = Phase::ended;
    channel_->finish(process_->exit());
}

std::size_t ProcessShellSession::clientData(const char* data, std::size_t size) {
    if (phase_ != Phase::attached || shell_->masterFD < 0) return size;  // nobody reads it any more
    if (holdsInput()) {
        inputHeld_ = true;
        return 0;
    }
    std::size_t written = 0;
    const bool ok = writeToTerminal(data, size, written);
    logInput(data, written);
    if (!ok) {
        finishWithoutParking();
        return size;
    }
    if (written < size) inputHeld_ = true;
    return written;
}

// A full terminal (EAGAIN) keeps the rest with the channel, which stops the
// client's window: typed-ahead or pasted input waits instead of ending the
// shell. Any other failure ends the shell.
bool ProcessShellSession::writeToTerminal(const char* data, std::size_t size, std::size_t& written) {
    while (written < size) {
        ssize_t n = ::write(shell_->masterFD, data + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN) return true;
        logShell("shell stdin write fail: errno=" + std::to_string(errno));
        return false;
    }
    return true;
}

void ProcessShellSession::flushInput() {
    char buffer[ChildOutputPacing::kChunkSize];
    for (;;) {
        while (!inputPending_.empty()) {
            std::size_t written = 0;
            const bool ok = writeToTerminal(inputPending_.data(), inputPending_.size(), written);
            logInput(inputPending_.data(), written);
            inputPending_.erase(0, written);
            if (!ok) {
                finishWithoutParking();
                return;
            }
            if (!inputPending_.empty()) return;
        }
        if (!inputHeld_ || channelGone_) return;
        const std::size_t n = channel_->takeHeldInput(buffer, sizeof buffer);
        if (channelGone_) return;  // the channel went while it was read
        if (n == 0) {
            inputHeld_ = false;
            return;
        }
        inputPending_.assign(buffer, n);
    }
}

void ProcessShellSession::logInput(const char* data, std::size_t size) {
    if (size == 0) return;
    inputTotal_ += size;
    const std::string_view chunk(data, size);
    const bool interrupt = chunk.find('\x03') != std::string_view::npos;
    const bool endOfFile = chunk.find('\x04') != std::string_view::npos;
    const bool lineEnd = chunk.find_first_of("\n\r") != std::string_view::npos;
    if (!interrupt && !endOfFile && !lineEnd && inputTotal_ > 64) return;
    logShell("shell stdin +" + std::to_string(size) + "B total=" + std::to_string(inputTotal_) +
             (interrupt ? " ^C" : endOfFile ? " ^D" : ""));
}

void ProcessShellSession::clientEOF() {
    if (phase_ != Phase::attached) return;
    if (holdsInput()) flushInput();
    if (phase_ != Phase::attached) return;
    logShell("shell stdin closed total=" + std::to_string(inputTotal_) + " \u2192 park id=" + id_);
    parkOrFinish(true);
}

void ProcessShellSession::channelGone() {
    const bool wasAttached = phase_ == Phase::attached;
    channelGone_ = true;
    if (wasAttached) {
        parkOrFinish(false);
        return;
    }
    closeMaster();
    phase_ = Phase::ended;
}

void ProcessShellSession::parkOrFinish(bool channelUsable) {
    if (process_->running()) {
        // What was read but not delivered goes with the shell; a marker the
        // client never got is not repeated after the next attach's own.
        shell_->pendingOutput = output_.substr(std::min(output_.size(), outputOffset_ + markerLeft_));
        output_.clear();
        outputOffset_ = markerLeft_ = 0;
        store_.park(std::move(shell_));
        parked_ = true;
        phase_ = Phase::ended;
        logShell("shell detached id=" + id_ + " pid=" + std::to_string(pid_) + " (parked)");
        if (channelUsable) channel_->finish(std::nullopt);
        return;
    }
    // The shell has ended: no parking. A channel still open gets the rest of
    // the output and the exit status.
    phase_ = Phase::exiting;
    logExitWhenCollected();
    if (!channelUsable) {
        closeMaster();
        phase_ = Phase::ended;
    }
}

int ProcessShellSession::clampedColumns(int columns) { return std::clamp(columns, kMinColumns, kMaxWindowSide); }

int ProcessShellSession::clampedRows(int rows) { return std::clamp(rows, kMinRows, kMaxWindowSide); }

void ProcessShellSession::windowChange(int columns, int rows) {
    if (phase_ != Phase::attached || shell_->masterFD < 0) return;
    columns = clampedColumns(columns);
    rows = clampedRows(rows);
    winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
    if (::ioctl(shell_->masterFD, TIOCSWINSZ, &size) != 0) return;
    process_->signalGroup(SIGWINCH);
    logShell("shell winsize " + std::to_string(columns) + "x" + std::to_string(rows));
}

}  // namespace velto
