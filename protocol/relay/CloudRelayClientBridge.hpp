#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/relay/RelayWebSocket.hpp"

namespace velto {

// The client's end of the cloud relay. Three listeners on 127.0.0.1 (ssh,
// agent, media) stand in for the host's ports; each accepted connection gets
// its own WebSocket to the relay, whose address names the session and the
// channel, and raw bytes are copied both ways, one read per message.
//
// All state lives on one strand. The bridge writes no log lines; its relay
// addresses carry the access token.
class CloudRelayClientBridge : public std::enable_shared_from_this<CloudRelayClientBridge> {
public:
    enum class Channel { ssh, agent, media };
    static std::string_view rawValue(Channel channel);

    // One local read, one WebSocket message.
    static constexpr std::size_t maxReadSize = 65536;
    // Bytes from the local client held while the WebSocket is opening;
    // reading pauses there.
    static constexpr std::size_t maxPendingBeforeOpen = 1024 * 1024;
    // Local reads pause while this much waits for the WebSocket; WebSocket
    // reads pause while this much waits for the local client.
    static constexpr std::size_t maxBacklog = 4 * 1024 * 1024;
    // The largest relay message accepted.
    static constexpr std::size_t maxMessageSize = 1024 * 1024;

    // Stores the fields; opens nothing, ports stay 0. The address is trimmed
    // of white space and of one trailing "/".
    CloudRelayClientBridge(boost::asio::any_io_executor executor, std::string_view wsBase, std::string sessionId,
                           std::string accessToken, RelayTLSOptions tls = {});
    ~CloudRelayClientBridge();

    // A bridge with its three listeners ready. Throws CloudAPIError (network)
    // when a listener cannot be opened, after closing those already open.
    static std::shared_ptr<CloudRelayClientBridge> start(boost::asio::any_io_executor executor,
                                                         std::string_view wsBase, std::string sessionId,
                                                         std::string accessToken, RelayTLSOptions tls = {});

    const std::string& host() const { return host_; }
    const std::string& sessionId() const { return sessionId_; }
    const std::string& wsBase() const { return wsBase_; }
    std::uint16_t sshPort() const { return sshPort_; }
    std::uint16_t agentPort() const { return agentPort_; }
    std::uint16_t mediaPort() const { return mediaPort_; }

    // The WebSocket address for one connection of `channel`: the query of
    // wsBase, then session_id, channel and access_token. None when wsBase is
    // no ws or wss address.
    std::optional<std::string> relayURL(Channel channel) const;

    // Ends every pipe and listener; returns at once.
    void close();
    // The same, resuming the caller once it is done.
    boost::asio::awaitable<void> closeAndWait();

    // Whether a TCP connection to host:port succeeds within the time-out.
    // Port outside 1..65535 or an empty host: false without connecting.
    static boost::asio::awaitable<bool> probeTCP(std::string host, int port, double timeoutSeconds);

private:
    struct Pipe;
    using PipePtr = std::shared_ptr<Pipe>;
    using Pipes = std::map<Pipe*, PipePtr>;
    using Listeners = std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>>;

    static void endAll(Pipes pipes, Listeners listeners);

    void openListeners();
    std::uint16_t listen(Channel channel);
    void acceptNext(std::size_t index, Channel channel);
    void acceptConnection(boost::asio::ip::tcp::socket socket, Channel channel);
    void receiveFromTCP(const PipePtr& pipe);
    void onTCPRead(const PipePtr& pipe, std::size_t count, bool ended);
    void receivedFromWebSocket(const PipePtr& pipe, std::string message);
    void writeTCP(const PipePtr& pipe);
    void onTCPWritten(const PipePtr& pipe, bool failed);
    void tearDownPipe(const PipePtr& pipe, bool flushToClient);
    void closeNow();
    static boost::asio::awaitable<void> closeOnStrand(std::shared_ptr<CloudRelayClientBridge> self);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::string host_ = "127.0.0.1";
    std::string sessionId_;
    std::uint16_t sshPort_ = 0;
    std::uint16_t agentPort_ = 0;
    std::uint16_t mediaPort_ = 0;
    std::string wsBase_;
    std::string accessToken_;
    RelayTLSOptions tls_;
    Listeners listeners_;
    Pipes activeSockets_;
    bool closed_ = false;
};

}  // namespace velto
