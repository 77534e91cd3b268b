#include "RelayStandIn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace velto::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto waitLimit = std::chrono::seconds(60);

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
}  // namespace

std::string RelayStandIn::frameBytes(int type, int channel, std::uint32_t streamId, const std::string& payload) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(payload.size() + 6));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(channel));
    put32(out, streamId);
    return out + payload;
}

struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    std::deque<std::string> out;
    bool writing = false;
    bool tunnel = false;
    bool gone = false;
    std::uint32_t streamId = 0;  // a client's stream
};

struct RelayStandIn::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;

    // Only on the io thread.
    std::shared_ptr<Connection> tunnel;
    std::map<std::uint32_t, std::shared_ptr<Connection>> clients;
    std::uint32_t nextStream = 100;

    // Shared with the test thread.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool withhold = false;
    std::size_t tunnels = 0;
    std::size_t pings = 0;
    std::vector<Frame> frames;
    std::map<std::uint32_t, std::string> bytes;
    std::map<std::uint32_t, bool> closed;
    std::vector<std::string> targets;

    template <class F>
    void record(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }

    template <class P>
    bool waitFor(P&& predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, waitLimit, predicate);
    }

    template <class F>
    void onIO(F&& f) {
        std::promise<void> done;
        asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    void accept() {
        acceptor.async_accept([self = this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto conn = std::make_shared<Connection>(std::move(socket));
            self->handshake(conn);
            self->accept();
        });
    }

    void handshake(const std::shared_ptr<Connection>& conn) {
        http::async_read(conn->ws.next_layer(), conn->buffer, conn->request,
                         [self = this, conn](boost::system::error_code ec, std::size_t) {
                             if (ec) return;
                             std::string target(conn->request.target());
                             self->record([&] { self->targets.push_back(target); });
                             conn->ws.async_accept(conn->request, [self, conn, target](boost::system::error_code e) {
                                 if (e) return;
                                 conn->ws.binary(true);
                                 if (target.rfind("/tunnel", 0) == 0) {
                                     self->startTunnel(conn);
                                 } else {
                                     self->startClient(conn, target);
                                 }
                             });
                         });
    }

    void startTunnel(const std::shared_ptr<Connection>& conn) {
        conn->tunnel = true;
        tunnel = conn;
        conn->ws.control_callback([self = this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) self->record([&] { ++self->pings; });
        });
        record([&] { ++tunnels; });
        read(conn);
    }

    void startClient(const std::shared_ptr<Connection>& conn, const std::string& target) {
        int channel = target.find("channel=agent") != std::string::npos   ? 2
                      : target.find("channel=media") != std::string::npos ? 3
                                                                          : 1;
        conn->streamId = nextStream++;
        clients[conn->streamId] = conn;
        if (tunnel) send(tunnel, frameBytes(1, channel, conn->streamId, {}));
        read(conn);
    }

    void read(const std::shared_ptr<Connection>& conn) {
        conn->buffer.clear();
        conn->ws.async_read(conn->buffer, [self = this, conn](boost::system::error_code ec, std::size_t) {
            if (ec) return self->ended(conn);
            std::string message = beast::buffers_to_string(conn->buffer.data());
            if (conn->tunnel) {
                self->fromTunnel(message);
            } else if (self->tunnel) {
                self->send(self->tunnel, frameBytes(2, 1, conn->streamId, message));
            }
            self->read(conn);
        });
    }

    void ended(const std::shared_ptr<Connection>& conn) {
        if (conn->gone) return;
        conn->gone = true;
        if (!conn->tunnel) {
            clients.erase(conn->streamId);
            if (tunnel && !tunnel->gone) send(tunnel, frameBytes(3, 1, conn->streamId, {}));
        }
    }

    void fromTunnel(const std::string& message) {
        if (message.size() < 10) return;
        Frame frame;
        frame.type = static_cast<unsigned char>(message[4]);
        frame.channel = static_cast<unsigned char>(message[5]);
        for (int i = 6; i < 10; ++i) frame.streamId = (frame.streamId << 8) | static_cast<unsigned char>(message[i]);
        frame.payload = message.substr(10);
        bool ack = false;
        record([&] {
            if (frame.type == 2) bytes[frame.streamId] += frame.payload;
            if (frame.type == 3) closed[frame.streamId] = true;
            ack = frame.type == 4 && !withhold;
            if (frame.type != 2) frames.push_back(frame);
        });
        if (ack) send(tunnel, frameBytes(5, 0, 0, {}));
        auto client = clients.find(frame.streamId);
        if (client == clients.end()) return;
        if (frame.type == 2) send(client->second, frame.payload);
        if (frame.type == 3) {
            auto conn = client->second;
            clients.erase(client);
            conn->gone = true;
            conn->ws.async_close(websocket::close_code::normal, [conn](boost::system::error_code) {});
        }
    }

    void send(const std::shared_ptr<Connection>& conn, std::string message) {
        conn->out.push_back(std::move(message));
        writeNext(conn);
    }

    void writeNext(const std::shared_ptr<Connection>& conn) { writeNextStatic(conn); }

    static void writeNextStatic(const std::shared_ptr<Connection>& conn) {
        if (conn->writing || conn->out.empty()) return;
        conn->writing = true;
        conn->ws.async_write(asio::buffer(conn->out.front()), [conn](boost::system::error_code ec, std::size_t) {
            conn->writing = false;
            if (ec) return;
            conn->out.pop_front();
            writeNextStatic(conn);
        });
    }
};

RelayStandIn::RelayStandIn() : impl_(std::make_shared<Impl>()) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RelayStandIn::~RelayStandIn() {
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t RelayStandIn::port() const { return impl_->port; }
std::string RelayStandIn::tunnelURL() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/tunnel?device=d1&access_token=secret-token";
}
std::string RelayStandIn::clientBase() const { return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/client/"; }

void RelayStandIn::setWithholdHelloAck(bool withhold) {
    std::lock_guard lock(impl_->mutex);
    impl_->withhold = withhold;
}

bool RelayStandIn::waitForTunnels(std::size_t count) {
    return impl_->waitFor([&] { return impl_->tunnels >= count; });
}
bool RelayStandIn::waitForFrames(const std::function<bool(const std::vector<Frame>&)>& done) {
    return impl_->waitFor([&] { return done(impl_->frames); });
}
bool RelayStandIn::waitForStreamBytes(std::uint32_t streamId, std::size_t count) {
    return impl_->waitFor([&] { return impl_->bytes[streamId].size() >= count; });
}
bool RelayStandIn::waitForStreamClosed(std::uint32_t streamId) {
    return impl_->waitFor([&] { return impl_->closed[streamId]; });
}

std::size_t RelayStandIn::tunnelsAccepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnels;
}
std::size_t RelayStandIn::pingsReceived() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pings;
}
std::vector<RelayStandIn::Frame> RelayStandIn::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}
std::string RelayStandIn::streamBytes(std::uint32_t streamId) const {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->bytes.find(streamId);
    return found == impl_->bytes.end() ? std::string() : found->second;
}
std::vector<std::string> RelayStandIn::requestTargets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}

void RelayStandIn::sendRaw(std::string message) {
    impl_->onIO([&] {
        if (impl_->tunnel) impl_->send(impl_->tunnel, std::move(message));
    });
}

void RelayStandIn::sendFrame(int type, int channel, std::uint32_t streamId, const std::string& payload) {
    sendRaw(frameBytes(type, channel, streamId, payload));
}

void RelayStandIn::closeTunnel(std::uint16_t code, const std::string& reason) {
    impl_->onIO([&] {
        auto conn = impl_->tunnel;
        if (!conn) return;
        conn->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [conn](boost::system::error_code) {});
    });
}

void RelayStandIn::dropTunnel() {
    impl_->onIO([&] {
        if (!impl_->tunnel) return;
        boost::system::error_code ignored;
        beast::get_lowest_layer(impl_->tunnel->ws).socket().close(ignored);
        impl_->tunnel.reset();
    });
}

}  // namespace velto::test
