#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

namespace velto {
class AmbervaleAgentServer;
}

namespace velto::test {

// A plain blocking TCP client on 127.0.0.1, written against the socket
// interface rather than the host's own framing code. Reads give up after
// 60 s so a broken host fails the test instead of hanging it.
class LoopbackClient {
public:
    // source: the loopback address to connect from (127.0.0.1 unless given).
    explicit LoopbackClient(std::uint16_t port, const char* source = nullptr);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    void send(std::string_view bytes);
    void sendRequest(const Json& request);
    // One framed reply, parsed; fails the test on a closed connection or a
    // body that is not valid UTF-8 JSON.
    Json readReply();
    // Everything received until the host closes the connection.
    std::string readUntilClosed();
    // Whether bytes are waiting to be read right now.
    bool hasPendingBytes();
    void shutdownWrite();

private:
    std::string readExactly(std::size_t count);
    int fd_ = -1;
};

// A 4-byte big-endian length and the payload.
std::string framed(std::string_view payload);
Json makeRequest(const std::string& method, const std::string& id, const Json& params = nullptr,
                 const Json& pin = nullptr);

// The descriptor of this process's socket listening on a TCP port, or -1.
int listeningSocketFor(std::uint16_t port);

// Whether a TCP connect to 127.0.0.1:port is refused.
bool connectionRefused(std::uint16_t port);

// The host's log so far (every line queued before the call is in).
std::string flushedLog();

// Points every listener of the server at 127.0.0.1 on ports the system picks
// and accepts exactly `pin` as the pairing PIN.
void listenOnLoopback(AmbervaleAgentServer& server, const std::string& pin);

}  // namespace velto::test
