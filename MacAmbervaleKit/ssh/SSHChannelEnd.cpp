#include "MacAmbervaleKit/ssh/SSHChannelEnd.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <string>

#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"
#include "MacAmbervaleKit/ssh/SSHSignalNames.hpp"

namespace velto {

void SSHChannelEnd::finish(ssh_channel_struct* channel, const std::optional<ChildExit>& exit) {
    if (exit && exit->signal) {
        const std::string name = SSHSignalNames::nameOf(*exit->signal);
        libssh().ssh_channel_request_send_exit_signal(channel, name.c_str(), exit->coreDumped ? 1 : 0, "", "");
    } else if (exit) {
        libssh().ssh_channel_request_send_exit_status(channel, exit->status);
    }
    libssh().ssh_channel_send_eof(channel);
    libssh().ssh_channel_close(channel);
}

}  // namespace velto
