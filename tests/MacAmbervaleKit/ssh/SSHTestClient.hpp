#pragma once

#include <libssh/libssh.h>

#include <map>
#include <stdexcept>
#include <string>

namespace velto::test {

// A libssh client on 127.0.0.1 for driving the server from unit tests.
class SSHTestClient {
public:
    struct Result {
        int status = -1;
        std::string out, err;
    };

    explicit SSHTestClient(int port) : session_(ssh_new()) {
        bool no = false;
        ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
        long timeout = 60;
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
        if (ssh_connect(session_) != SSH_OK) {
            std::string error = ssh_get_error(session_);
            ssh_free(session_);
            throw std::runtime_error("connect failed: " + error);
        }
    }
    ~SSHTestClient() {
        ssh_disconnect(session_);
        ssh_free(session_);
    }
    SSHTestClient(const SSHTestClient&) = delete;
    SSHTestClient& operator=(const SSHTestClient&) = delete;

    bool password(const std::string& user, const std::string& pin) {
        return ssh_userauth_password(session_, user.c_str(), pin.c_str()) == SSH_AUTH_SUCCESS;
    }
    // The unsigned question whether a key would do.
    bool probeKey(const std::string& user, ssh_key key) {
        ssh_key publicKey = nullptr;
        ssh_pki_export_privkey_to_pubkey(key, &publicKey);
        int rc = ssh_userauth_try_publickey(session_, user.c_str(), publicKey);
        ssh_key_free(publicKey);
        return rc == SSH_AUTH_SUCCESS;
    }
    bool signedKey(const std::string& user, ssh_key key) {
        return ssh_userauth_publickey(session_, user.c_str(), key) == SSH_AUTH_SUCCESS;
    }

    bool isConnected() { return ssh_is_connected(session_) != 0; }

    // Runs a command; throws when no channel or exec could be had.
    Result exec(const std::string& command, const std::map<std::string, std::string>& environment = {}) {
        ssh_channel channel = ssh_channel_new(session_);
        if (channel == nullptr || ssh_channel_open_session(channel) != SSH_OK) {
            if (channel) ssh_channel_free(channel);
            throw std::runtime_error(std::string("no session channel: ") + ssh_get_error(session_));
        }
        for (const auto& [name, value] : environment) ssh_channel_request_env(channel, name.c_str(), value.c_str());
        if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
            ssh_channel_free(channel);
            throw std::runtime_error("exec refused");
        }
        ssh_channel_send_eof(channel);
        Result result;
        char buffer[16384];
        for (int stream : {0, 1}) {
            int n;
            while ((n = ssh_channel_read(channel, buffer, sizeof buffer, stream)) > 0) {
                (stream == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
        result.status = ssh_channel_get_exit_status(channel);
        ssh_channel_close(channel);
        ssh_channel_free(channel);
        return result;
    }

    ssh_session session() { return session_; }

private:
    ssh_session session_;
};

}  // namespace velto::test
