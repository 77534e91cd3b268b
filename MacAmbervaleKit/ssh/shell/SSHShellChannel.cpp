#define WITH_SERVER
#include "MacAmbervaleKit/ssh/shell/SSHShellChannel.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <cstdint>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/ssh/SSHChannelEnd.hpp"
#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"

namespace velto {

std::unique_ptr<SSHShellChannel> SSHShellChannel::start(const ProcessShellDelegate& delegate,
                                                        const ShellRequest& request, ssh_session_struct* session,
                                                        ssh_channel_struct* channel) {
    std::unique_ptr<SSHShellChannel> shell(new SSHShellChannel(session, channel));
    try {
        shell->attach_ = std::make_unique<ProcessShellSession>(delegate.startShell(request), *shell, delegate.store());
    } catch (const std::exception& error) {
        AmbervaleFileLogger::logLine(std::string("shell request refused: ") + error.what(), "shell");
        return nullptr;
    }
    return shell;
}

SSHShellChannel::~SSHShellChannel() {
    // A shell still attached when its channel object goes is parked, and the
    // channel is not written to any more.
    gone_ = true;
    attach_.reset();
}

void SSHShellChannel::channelGone() {
    gone_ = true;
    attach_->channelGone();
}

std::size_t SSHShellChannel::write(const char* data, std::size_t size) {
    if (gone_ || !libssh().ssh_channel_is_open(channel_)) return 0;
    std::size_t room = std::min<std::size_t>({size, libssh().ssh_channel_window_size(channel_), INT32_MAX});
    if (room == 0) return 0;
    int written = libssh().ssh_channel_write(channel_, data, static_cast<std::uint32_t>(room));
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

bool SSHShellChannel::outputBacklogged() { return sessionOutputWaits(session_); }

std::size_t SSHShellChannel::takeHeldInput(char* buffer, std::size_t size) {
    const std::size_t wanted = gone_ ? 0 : std::min<std::size_t>({size, held_, INT32_MAX});
    if (wanted == 0) return 0;
    // Only bytes libssh already holds are read: it then answers from its
    // buffer without handling packets, so no callback (a close that parks
    // the shell) runs inside this call.
    int n = libssh().ssh_channel_read_nonblocking(channel_, buffer, static_cast<std::uint32_t>(wanted), 0);
    if (n <= 0) {
        held_ = 0;
        return 0;
    }
    held_ -= std::min<std::size_t>(held_, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

void SSHShellChannel::finish(const std::optional<ChildExit>& exit) {
    if (gone_ || !libssh().ssh_channel_is_open(channel_)) return;
    SSHChannelEnd::finish(channel_, exit);
}

}  // namespace velto
