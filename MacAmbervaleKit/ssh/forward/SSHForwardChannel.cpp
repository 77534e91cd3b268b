#include "MacAmbervaleKit/ssh/forward/SSHForwardChannel.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <cstdint>

#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"
#include "MacAmbervaleKit/ssh/forward/TCPChannelRelay.hpp"

namespace velto {

struct SSHForwardChannel::Callbacks {
    static SSHForwardChannel& of(void* userdata) {
        auto& self = *static_cast<SSHForwardChannel*>(userdata);
        if (self.activity_ != nullptr) ++*self.activity_;
        return self;
    }

    // libssh offers everything the channel holds each time, starting with
    // what was left last time; the answer is how much of it was taken.
    static int data(ssh_session, ssh_channel, void* bytes, uint32_t length, int isStderr, void* userdata) {
        auto& self = of(userdata);
        if (isStderr) {
            return static_cast<int>(self.relay_ ? self.relay_->clientExtendedData(length) : length);
        }
        std::size_t taken = 0;
        if (self.relay_) taken = self.relay_->clientData(static_cast<const char*>(bytes), length);
        self.held_ = length - taken;
        return static_cast<int>(taken);
    }

    static void eof(ssh_session, ssh_channel, void* userdata) {
        auto& self = of(userdata);
        self.clientEOF_ = true;
        if (self.relay_) self.relay_->clientEOF();
    }

    static void close(ssh_session, ssh_channel, void* userdata) {
        auto& self = of(userdata);
        self.clientClosed_ = true;
        if (self.relay_) self.relay_->clientClosed();
    }
};

SSHForwardChannel::SSHForwardChannel(ssh_session_struct* session, ssh_channel_struct* channel,
                                     std::uint64_t* activity)
    : session_(session),
      channel_(channel),
      callbacks_(std::make_unique<ssh_channel_callbacks_struct>()),
      activity_(activity) {
    *callbacks_ = ssh_channel_callbacks_struct{};
    callbacks_->userdata = this;
    callbacks_->channel_data_function = &Callbacks::data;
    callbacks_->channel_eof_function = &Callbacks::eof;
    callbacks_->channel_close_function = &Callbacks::close;
    ssh_callbacks_init(callbacks_.get());
    libssh().ssh_set_channel_callbacks(channel_, callbacks_.get());
}

SSHForwardChannel::~SSHForwardChannel() { close(); }

void SSHForwardChannel::attach(TCPChannelRelay& relay) {
    relay_ = &relay;
    if (clientEOF_) relay.clientEOF();
    if (clientClosed_) relay.clientClosed();
}

std::size_t SSHForwardChannel::writable() {
    if (channel_ == nullptr || clientClosed_ || !libssh().ssh_channel_is_open(channel_)) return 0;
    // Earlier output still waits for the socket: more would only pile up in
    // libssh's buffer.
    if (sessionOutputWaits(session_)) return 0;
    return libssh().ssh_channel_window_size(channel_);
}

std::size_t SSHForwardChannel::write(const char* data, std::size_t size) {
    if (channel_ == nullptr || clientClosed_) return 0;
    const std::size_t room = std::min<std::size_t>({size, libssh().ssh_channel_window_size(channel_), INT32_MAX});
    if (room == 0) return 0;
    const int written = libssh().ssh_channel_write(channel_, data, static_cast<uint32_t>(room));
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

std::size_t SSHForwardChannel::heldInput() { return channel_ == nullptr ? 0 : held_; }

std::size_t SSHForwardChannel::takeHeldInput(char* buffer, std::size_t size) {
    const std::size_t wanted = std::min<std::size_t>({size, heldInput(), INT32_MAX});
    if (wanted == 0) return 0;
    // With bytes held, libssh answers from its buffer without reading packets,
    // so no callback runs inside this call.
    const int got = libssh().ssh_channel_read_nonblocking(channel_, buffer, static_cast<uint32_t>(wanted), 0);
    if (got <= 0) {
        // The channel can no longer give them: counting them as held would
        // keep the relay asking forever.
        held_ = 0;
        return 0;
    }
    held_ -= std::min<std::size_t>(held_, static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
}

void SSHForwardChannel::sendEOF() {
    if (channel_ != nullptr && !clientClosed_ && libssh().ssh_channel_is_open(channel_)) libssh().ssh_channel_send_eof(channel_);
}

void SSHForwardChannel::close() {
    if (channel_ == nullptr) return;
    libssh().ssh_remove_channel_callbacks(channel_, callbacks_.get());
    libssh().ssh_channel_free(channel_);
    channel_ = nullptr;
    relay_ = nullptr;
    held_ = 0;
}

}  // namespace velto
