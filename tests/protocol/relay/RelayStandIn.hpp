#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velto::test {

// A relay written for the tests, from the frame table alone (it does not use
// the codec under test). It listens on 127.0.0.1 at a port the system picks,
// runs on its own thread, and takes two kinds of WebSocket by path:
//   /tunnel  the host's tunnel: frames are recorded, hello is answered with
//            helloAck unless withheld, and the test scripts frames to send;
//   /client  a client bridge's socket (join mode): it becomes a new stream
//            of the current tunnel, with an open frame on its channel, and
//            raw bytes are carried between the two.
class RelayStandIn {
public:
    struct Frame {
        int type = 0;
        int channel = 0;
        std::uint32_t streamId = 0;
        std::string payload;
    };

    RelayStandIn();
    ~RelayStandIn();

    std::uint16_t port() const;
    std::string tunnelURL() const;  // carries a token in its query
    std::string clientBase() const;

    void setWithholdHelloAck(bool withhold);

    // Blocking waits, bounded by a generous real-time limit; answer whether
    // the condition came true.
    bool waitForTunnels(std::size_t count);
    bool waitForFrames(const std::function<bool(const std::vector<Frame>&)>& done);
    bool waitForStreamBytes(std::uint32_t streamId, std::size_t count);
    bool waitForStreamClosed(std::uint32_t streamId);

    std::size_t tunnelsAccepted() const;
    std::size_t pingsReceived() const;
    std::vector<Frame> frames() const;
    std::string streamBytes(std::uint32_t streamId) const;
    std::vector<std::string> requestTargets() const;

    // On the latest tunnel connection.
    void sendRaw(std::string message);
    void sendFrame(int type, int channel, std::uint32_t streamId, const std::string& payload = {});
    void closeTunnel(std::uint16_t code, const std::string& reason);
    void dropTunnel();

    static std::string frameBytes(int type, int channel, std::uint32_t streamId, const std::string& payload);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace velto::test
