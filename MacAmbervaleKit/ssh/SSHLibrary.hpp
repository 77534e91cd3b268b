#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

namespace velto {

// libssh, opened when the SSH server first starts rather than with the
// executable: with it went its Kerberos and GSS-API libraries, whose symbol
// binding the window's start waited for. Call through libssh():
// libssh().ssh_new(). get() throws std::runtime_error when it cannot be
// opened.
class SSHLibrary {
public:
    static const SSHLibrary& get();

    // The functions the server calls, without their "ssh_" (members keep it,
    // since libssh names one "ssh_new").
#define VELTO_SSH_FUNCTIONS(X) \
    X(bind_accept_fd) X(bind_free) X(bind_new) X(bind_options_set) X(channel_close) X(channel_free) \
    X(channel_is_open) X(channel_new) X(channel_open_reverse_forward) X(channel_read_nonblocking) \
    X(channel_request_send_exit_signal) X(channel_request_send_exit_status) X(channel_send_eof) X(channel_window_size) X(channel_write) \
    X(channel_write_stderr) X(disconnect) X(event_add_session) X(event_dopoll) X(event_free) \
    X(event_new) X(event_remove_session) X(free) X(get_clientbanner) X(get_error) X(get_fd) X(get_poll_flags) X(get_status) \
    X(handle_key_exchange) X(init) X(is_connected) X(key_cmp) X(key_dup) X(key_free) X(key_is_private) \
    X(key_type_from_name) X(message_auth_user) X(message_channel_request_channel) X(message_channel_request_open_destination) \
    X(message_channel_request_open_destination_port) X(message_channel_request_open_reply_accept) \
    X(message_global_request_address) X(message_global_request_port) \
    X(message_global_request_reply_success) X(message_subtype) X(message_type) X(new) \
    X(pki_export_privkey_to_pubkey) X(pki_import_privkey_base64) X(pki_import_pubkey_base64) \
    X(remove_channel_callbacks) X(set_auth_methods) X(set_blocking) X(set_channel_callbacks) \
    X(session_set_disconnect_message) X(set_log_callback) X(set_log_level) X(set_log_userdata) \
    X(set_message_callback) X(set_server_callbacks)

#define VELTO_SSH_POINTER(name) decltype(&::ssh_##name) ssh_##name = nullptr;
    VELTO_SSH_FUNCTIONS(VELTO_SSH_POINTER)
#undef VELTO_SSH_POINTER

private:
    SSHLibrary();
};

inline const SSHLibrary& libssh() { return SSHLibrary::get(); }

// Whether bytes wait in the session's output buffer for its socket: the one
// measure of a backlogged connection. libssh's poll flags will not do: libssh
// asks for POLLOUT again after every write, even one the socket took whole, so
// they say "pending" nearly always while a forward moves data.
inline bool sessionOutputWaits(ssh_session session) {
    return (libssh().ssh_get_status(session) & SSH_WRITE_PENDING) != 0;
}

}  // namespace velto
