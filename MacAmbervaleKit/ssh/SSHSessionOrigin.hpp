#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velto {

// Where an SSH connection came from and where it arrived, as its socket
// says, and the variables every session of it carries, as sshd sets them:
// prompts, GPG_TTY=$SSH_TTY and tools that bind to the address the login
// came in on read them. A connection through the cloud relay arrives from
// the relay's loopback end, which is then all the host knows of its client.
struct SSHSessionOrigin {
    static constexpr const char* kConnectionVariable = "SSH_CONNECTION";
    static constexpr const char* kClientVariable = "SSH_CLIENT";
    static constexpr const char* kTerminalVariable = "SSH_TTY";

    std::string clientAddress;
    std::uint16_t clientPort = 0;
    std::string serverAddress;
    std::uint16_t serverPort = 0;

    // Both ends of a connected TCP socket (an IPv4 address mapped into IPv6
    // shown as IPv4); none when either cannot be read.
    static std::optional<SSHSessionOrigin> ofSocket(int fd);

    // "client_ip client_port server_ip server_port"
    std::string connectionValue() const;
    // "client_ip client_port server_port"
    std::string clientValue() const;

    // Sets the three variables of a session, replacing whatever the host's
    // own environment or the client's requests put there (the host may have
    // been started from another SSH login, and a client names no address for
    // the host): SSH_CONNECTION and SSH_CLIENT from `origin`, SSH_TTY from
    // `terminal`, the path of the session's terminal as its programs see it.
    // A variable without its value is removed.
    static void apply(std::map<std::string, std::string>& environment, const std::optional<SSHSessionOrigin>& origin,
                      const std::optional<std::string>& terminal);
};

}  // namespace velto
