#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "MacAmbervaleKit/ssh/forward/IForwardChannel.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_channel_callbacks_struct;

namespace velto {

class TCPChannelRelay;

// A libssh channel that carries one forwarded TCP connection. It takes the
// channel's callbacks from the moment it is made, so nothing the client sends
// before the relay is attached goes unseen: such bytes stay held in the
// channel and end of file or close is passed on when the relay arrives.
//
// Used only on its connection's thread.
class SSHForwardChannel final : public IForwardChannel {
public:
    // Takes ownership of channel. activity, when given, is counted up by every
    // callback from the client, so the loop can tell that there is work.
    SSHForwardChannel(ssh_session_struct* session, ssh_channel_struct* channel, std::uint64_t* activity = nullptr);
    ~SSHForwardChannel() override;
    SSHForwardChannel(const SSHForwardChannel&) = delete;
    SSHForwardChannel& operator=(const SSHForwardChannel&) = delete;

    void attach(TCPChannelRelay& relay);
    ssh_channel_struct* handle() const noexcept { return channel_; }

    std::size_t writable() override;
    std::size_t write(const char* data, std::size_t size) override;
    std::size_t heldInput() override;
    std::size_t takeHeldInput(char* buffer, std::size_t size) override;
    void sendEOF() override;
    // Hands the channel back to libssh, which answers the client's close or
    // sends its own.
    void close() override;

private:
    struct Callbacks;

    ssh_session_struct* session_;
    ssh_channel_struct* channel_;
    std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
    std::uint64_t* activity_;
    TCPChannelRelay* relay_ = nullptr;
    // Client bytes libssh keeps for this channel because the relay has not
    // taken them yet.
    std::size_t held_ = 0;
    bool clientEOF_ = false;
    bool clientClosed_ = false;
};

}  // namespace velto
