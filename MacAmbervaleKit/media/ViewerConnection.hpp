#pragma once

// g++ 12 needs <utility> ahead of the Asio headers.
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <deque>
#include <memory>

#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/media/IMediaViewerConnection.hpp"
#include "MacAmbervaleKit/media/ViewerMessageReader.hpp"

namespace velto {

// A viewer's TCP connection accepted on the media port. The socket must
// belong to the main actor's io_context: reads, writes and every handler
// run there. The object's identity is the viewer's identity.
class ViewerConnection final : public IMediaViewerConnection,
                               public std::enable_shared_from_this<ViewerConnection> {
public:
    // Sets the socket options viewers rely on: no delay, so a frame leaves
    // at once, and keep-alive probes, so a vanished tablet is noticed.
    static std::shared_ptr<ViewerConnection> create(boost::asio::ip::tcp::socket socket);
    ~ViewerConnection() override;

    // What lets a viewer from the network be served: its peer's proof,
    // looked at before every message either way. Once the proof is gone the
    // viewer gets `refusal` instead, and the connection closes after it.
    struct Gate {
        std::shared_ptr<const PeerProofs> proofs;
        std::string peer;
        // IMediaViewerConnection::shareKey.
        std::string shareKey;
        std::shared_ptr<const Bytes> refusal;
        // Told once, when the proof was found gone.
        std::function<void()> onRevoked;
    };
    // Without a gate (the host's own viewers) everything is served.
    void setGate(Gate gate) { gate_ = std::move(gate); }
    std::string peer() const override { return gate_ ? gate_->peer : std::string(); }
    std::string shareKey() const override { return gate_ ? gate_->shareKey : std::string(); }
    bool mayWatch(const std::string& targetKind) const override;
    std::optional<std::string> teammate() const override;

    void setHandlers(Handlers handlers) override;
    void releaseHandlers(const void* owner) override;
    void start() override;
    void send(std::shared_ptr<const Bytes> payload, SendCompletion completion) override;
    State state() const override { return state_; }
    void cancel() override;

private:
    struct Outgoing {
        std::array<std::uint8_t, 4> header;
        std::shared_ptr<const Bytes> payload;
        SendCompletion completion;
    };

    explicit ViewerConnection(boost::asio::ip::tcp::socket socket);

    static Outgoing framed(std::shared_ptr<const Bytes> payload, SendCompletion completion);
    void readNext();
    void onRead(const boost::system::error_code& error, std::size_t count);
    void dispatch(std::vector<AmbervaleTouchEvent> messages);
    void endReading(const std::optional<std::string>& error);
    void writeNext();
    void onWritten(const boost::system::error_code& error);
    void fail(const std::string& error);
    void reportState(State state, const std::string& error);
    void drainAndClose();
    // Whether the gate still lets the viewer be served; the first time it
    // does not, the refusal goes out and the connection closes after it.
    bool admitted();

    boost::asio::ip::tcp::socket socket_;
    Handlers handlers_;
    ViewerMessageReader reader_;
    std::array<std::uint8_t, ViewerMessageReader::kMaxReadBytes> readBuffer_{};
    // Two engines may each have one send in flight while a viewer moves
    // between them; the queue keeps their messages whole and in order.
    std::deque<Outgoing> outgoing_;
    bool writing_ = false;
    bool started_ = false;
    std::optional<Gate> gate_;
    bool revoked_ = false;
    State state_ = State::ready;
};

}  // namespace velto
