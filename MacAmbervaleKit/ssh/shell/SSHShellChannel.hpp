#pragma once

#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "MacAmbervaleKit/ssh/shell/IShellChannel.hpp"
#include "MacAmbervaleKit/ssh/shell/ProcessShellDelegate.hpp"
#include "MacAmbervaleKit/ssh/shell/ProcessShellSession.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace velto {

// The interactive shell of one libssh session channel: the shell request's
// answer, and the attach that then runs in the connection's poll loop. Only
// the connection's own thread calls it.
class SSHShellChannel final : public IShellChannel {
public:
    // Starts or resumes the shell for a shell request; none when it cannot
    // (the reason is logged), and the request is then refused.
    static std::unique_ptr<SSHShellChannel> start(const ProcessShellDelegate& delegate, const ShellRequest& request,
                                                  ssh_session_struct* session, ssh_channel_struct* channel);
    ~SSHShellChannel() override;

    void appendPollDescriptors(std::vector<pollfd>& fds) { attach_->appendPollDescriptors(fds); }
    void handleEvents(const std::vector<pollfd>& fds) { attach_->handleEvents(fds); }
    void pump() { attach_->pump(); }

    // libssh offers everything the channel holds each time; what is not
    // taken stays there, counted, until takeHeldInput.
    std::size_t clientData(const char* data, std::size_t size) {
        const std::size_t taken = attach_->clientData(data, size);
        held_ = size - std::min(taken, size);
        return taken;
    }
    void clientEOF() { attach_->clientEOF(); }
    void clientStoppedReading() { attach_->clientStoppedReading(); }
    // The client closed the channel or the connection ended.
    void channelGone();
    void windowChange(int columns, int rows) { attach_->windowChange(columns, rows); }

    // The channel has nothing more to do: the shell was parked or its exit
    // was reported, or the channel is gone.
    bool finished() const { return gone_ || attach_->ended(); }

    std::size_t write(const char* data, std::size_t size) override;
    bool outputBacklogged() override;
    std::size_t takeHeldInput(char* buffer, std::size_t size) override;
    void finish(const std::optional<ChildExit>& exit) override;

private:
    SSHShellChannel(ssh_session_struct* session, ssh_channel_struct* channel) : session_(session), channel_(channel) {}

    ssh_session_struct* session_;
    ssh_channel_struct* channel_;
    bool gone_ = false;
    std::size_t held_ = 0;
    std::unique_ptr<ProcessShellSession> attach_;
};

}  // namespace velto
