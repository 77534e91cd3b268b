#pragma once

#include <poll.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/ssh/shell/DurableShellSessionStore.hpp"
#include "MacAmbervaleKit/ssh/shell/IShellChannel.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellAttachment.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellProcess.hpp"

namespace velto {

// One attach of a client to a shell, from its start or resume until the
// shell ends or is parked. It lives in its connection's poll loop: the loop
// asks it which descriptors to watch (the terminal's master side and the
// shell's exit notice), hands it what became ready, and lets it move bytes
// without ever blocking.
//
// The client first gets the marker ("spawned" or "attached" with the shell
// session id), then whatever the shell printed, including what it printed
// while parked. When the client's input ends or its channel goes away while
// the shell runs, the shell is parked with its terminal and any output not
// yet delivered. When the shell ends, the client gets the rest of its
// output, then its exit status, end-of-file and close.
class ProcessShellSession {
public:
    ProcessShellSession(ShellAttachment attachment, IShellChannel& channel, DurableShellSessionStore& store);
    // A session still holding its shell parks it.
    ~ProcessShellSession();
    ProcessShellSession(const ProcessShellSession&) = delete;
    ProcessShellSession& operator=(const ProcessShellSession&) = delete;

    const std::string& id() const { return id_; }
    pid_t pid() const { return pid_; }

    void appendPollDescriptors(std::vector<pollfd>& fds);
    void handleEvents(const std::vector<pollfd>& fds);
    // Moves whatever can move now and ends the channel when it is due.
    void pump();

    // Client data for the terminal; answers how many bytes were taken. Bytes
    // not taken stay with the channel until takeHeldInput.
    std::size_t clientData(const char* data, std::size_t size);
    // The client sent end-of-file: the shell is parked (the channel ends
    // without an exit status), or, when it has ended, the exit is reported.
    void clientEOF();
    // The channel or the whole connection is gone: the shell is parked, and
    // the channel is not touched again.
    void channelGone();
    // The client no longer takes the terminal's output (`ssh -t host | head`):
    // what waits for it is dropped and the terminal is no longer read, so the
    // shell's writes stop once the terminal's buffer is full, while the
    // client's input still reaches it. A later attach reads it again.
    void clientStoppedReading();
    // A window-change request. Sizes below 20 columns or 8 rows are raised.
    void windowChange(int columns, int rows);
    // A window side as a window change sets it: at least 20 columns and 8
    // rows, at most 65535.
    static int clampedColumns(int columns);
    static int clampedRows(int rows);

    // Nothing left to do for this channel.
    bool ended() const { return phase_ == Phase::ended; }
    bool parked() const { return parked_; }

private:
    enum class Phase { attached, exiting, ended };
    enum class ReadResult { data, again, end };

    bool wantsOutput();
    bool holdsInput() const { return inputHeld_ || !inputPending_.empty(); }
    ReadResult readOutput();
    bool writeToTerminal(const char* data, std::size_t size, std::size_t& written);
    void flushInput();
    void logInput(const char* data, std::size_t size);
    bool sendPending();
    void drainAfterExit();
    void noteExit();
    void parkOrFinish(bool channelUsable);
    void finishWithoutParking();
    void closeMaster();
    void logExitWhenCollected();
    void reportExitWhenDue();

    std::unique_ptr<DurableShellSessionStore::ParkedSession> shell_;
    const std::string id_;
    const pid_t pid_;
    const std::shared_ptr<ShellProcess> process_;
    IShellChannel* channel_;
    DurableShellSessionStore& store_;
    const bool reattached_;

    Phase phase_ = Phase::attached;
    bool parked_ = false;
    bool channelGone_ = false;
    bool shellEnded_ = false;
    bool firstOutput_ = false;
    bool outputUnread_ = false;

    std::string output_;
    std::size_t outputOffset_ = 0;
    std::size_t markerLeft_ = 0;
    std::size_t drainBudget_;

    std::string inputPending_;
    bool inputHeld_ = false;
    std::size_t inputTotal_ = 0;

    std::size_t pollBase_ = 0;
    int masterSlot_ = -1;
    int exitSlot_ = -1;
};

}  // namespace velto
