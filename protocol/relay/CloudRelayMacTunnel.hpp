#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "protocol/relay/RelayFrame.hpp"
#include "protocol/relay/RelayTimeSource.hpp"
#include "protocol/relay/RelayWebSocket.hpp"

namespace velto {

// The host's end of the cloud relay: one WebSocket to the relay that carries
// every relayed client connection as a numbered stream. Each stream gets a
// local TCP connection to 127.0.0.1 at its service's port (SSH, agent,
// media); bytes are copied both ways until either side ends. The tunnel
// reconnects by itself after every loss until stopped.
//
// All state lives on one strand. The tunnel writes no log lines and never
// hands its address (which carries the access token) to anyone.
class CloudRelayMacTunnel : public std::enable_shared_from_this<CloudRelayMacTunnel> {
public:
    using FrameType = RelayFrameType;
    using Channel = RelayChannel;
    using Duration = RelayTimeSource::Duration;
    using LocalEndpointReport = std::function<void(std::uint16_t localPort, bool open)>;

    struct Options {
        // The relay address given at creation; replaced by `urlProvider`'s
        // answer before every attempt when a provider is set.
        std::string url;
        std::uint16_t sshPort = 0;
        std::uint16_t agentPort = 0;
        std::uint16_t mediaPort = 0;
        // Builds the address afresh (current token); throws on failure, and
        // the exception's text becomes the report's detail.
        std::function<std::string()> urlProvider;
        // Connected state and detail, posted to `reportExecutor` (the main actor).
        std::function<void(bool connected, std::optional<std::string> detail)> onStateChange;
        boost::asio::any_io_executor reportExecutor;
        RelayTimeSource time;
        RelayTLSOptions tls;
        // Uniform in [0, 1); spreads reconnections (tests pin it).
        std::function<double()> jitter;
        // Told, on the tunnel's strand, the port on 127.0.0.1 each stream's
        // local connection comes from: with true before it connects, with
        // false before it closes. Lets the local services tell relayed
        // connections from other local ones.
        LocalEndpointReport onLocalEndpoint;
    };

    static constexpr Duration handshakeDeadline = std::chrono::seconds(20);
    static constexpr Duration keepAlivePeriod = std::chrono::seconds(15);
    static constexpr Duration idleTimeout = std::chrono::seconds(45);
    static constexpr Duration firstReconnectDelay = std::chrono::seconds(3);
    static constexpr Duration maxReconnectDelay = std::chrono::seconds(60);
    static constexpr double reconnectJitter = 0.2;
    // Local reads pause while this much waits to be written to the relay.
    static constexpr std::size_t maxRelayBacklog = 4 * 1024 * 1024;
    // Relay reads pause while one stream has this much waiting for its local port.
    static constexpr std::size_t maxStreamBacklog = 4 * 1024 * 1024;
    // Streams open at once; an open beyond this is answered with a close, so
    // a flooding relay cannot take every descriptor of the host.
    static constexpr std::size_t maxStreams = 256;

    // `executor` runs the sockets (the tunnel makes its own strand on it).
    static std::shared_ptr<CloudRelayMacTunnel> create(boost::asio::any_io_executor executor, Options options);
    ~CloudRelayMacTunnel();

    CloudRelayMacTunnel(const CloudRelayMacTunnel&) = delete;
    CloudRelayMacTunnel& operator=(const CloudRelayMacTunnel&) = delete;

    // Both return at once; the work runs on the tunnel's strand.
    void start();
    void stop();
    bool isConnected() const { return connected_.load(); }

    // The wait before the reconnection that follows a loss now; doubles per
    // loss up to the maximum, back to the first after a hello acknowledgement.
    static Duration reconnectDelay(Duration base, double jitter);

private:
    struct Stream;
    using StreamPtr = std::shared_ptr<Stream>;

    CloudRelayMacTunnel(boost::asio::any_io_executor executor, Options options);

    void connect();
    void handleFrame(const RelayFrame& frame);
    void onHelloAck();
    void keepAlive();
    void checkIdle();
    void connectionLost(const std::string& reason);
    void connectionLostByHandshake();
    void reconnectNow();
    void scheduleReconnect();
    void stopNow();
    void sendFrame(FrameType type, Channel channel, std::uint32_t streamId, std::string_view payload = {});
    void report(bool connected, std::optional<std::string> detail);

    void openLocal(std::uint32_t streamId, Channel channel);
    bool announceEndpoint(Stream& stream);
    void readLocal(const StreamPtr& stream);
    void onLocalRead(const StreamPtr& stream, std::size_t count, bool ended);
    void writeLocal(const StreamPtr& stream);
    void onLocalWritten(const StreamPtr& stream, bool failed);
    void relayData(std::uint32_t streamId, std::string payload);
    void relayClose(std::uint32_t streamId);
    void localEnded(const StreamPtr& stream);
    void forget(const StreamPtr& stream);
    void closeAllStreams();
    void resumeLocalReads();
    bool isCurrent(const StreamPtr& stream) const;

    void arm(std::optional<std::stop_source>& slot, Duration delay, void (CloudRelayMacTunnel::*step)());
    static void disarm(std::optional<std::stop_source>& slot);
    using SleepFunction = decltype(RelayTimeSource::sleep);
    static boost::asio::awaitable<void> runTimed(SleepFunction sleep, Duration delay, std::stop_token token,
                                                 std::weak_ptr<CloudRelayMacTunnel> weak,
                                                 void (CloudRelayMacTunnel::*step)());

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Options options_;
    std::string url_;
    bool running_ = false;
    std::atomic<bool> connected_{false};
    std::uint64_t attempt_ = 0;
    std::shared_ptr<RelayWebSocket> socket_;
    std::map<std::uint32_t, StreamPtr> localConns_;
    std::vector<std::weak_ptr<Stream>> waitingForRelay_;
    std::size_t overfullStreams_ = 0;
    Duration backoff_ = firstReconnectDelay;
    RelayTimeSource::TimePoint lastReceive_{};
    std::optional<std::stop_source> keepAliveWork_;
    std::optional<std::stop_source> handshakeWork_;
    std::optional<std::stop_source> reconnectWork_;
    std::optional<std::stop_source> idleWork_;
};

}  // namespace velto
