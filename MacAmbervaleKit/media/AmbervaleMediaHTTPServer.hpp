#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/media/MediaHTTPRoutes.hpp"
#include "platform/IUserDefaults.hpp"

namespace velto {

class AmbervaleTCPListener;
class MediaHTTPRouter;
class SSESubscriber;

// The loopback media HTTP bridge: a small HTTP/1.1 server on 127.0.0.1 only,
// for the owner's own processes (PeerProofs tells who connected; a
// teammate's sandbox or another account is refused however it asks), so
// that pages the owner opens in a browser on this computer can watch a
// capture session's H.264 ("/media/h264.sse"), take a simulator screenshot
// ("/media/shot.png") and read the capture sessions ("/media/sessions")
// without a media-port client of their own. Which requests get in is
// MediaHTTPRouter's decision; a head that is not complete within 10 s is
// answered 400, so an idle client cannot hold a connection open.
//
// Everything runs on the io_context it is given (the main actor's). Make it
// with std::make_shared; connections and subscribers hold it weakly.
class AmbervaleMediaHTTPServer : public std::enable_shared_from_this<AmbervaleMediaHTTPServer> {
public:
    static constexpr Clock::Duration kHeadDeadline = std::chrono::seconds(10);

    // Where the routes' data comes from besides the owner's providers.
    struct Services {
        Clock* clock = nullptr;
        // The settings holding the allow-list; read at every request.
        std::shared_ptr<const IUserDefaults> defaults;
        MediaHTTPRoutes::ListDevices listDevices;
        MediaHTTPRoutes::CaptureShot captureShot;
        // Who connected (the bridge serves the owner's own processes only),
        // and where the bridge's viewer connections are noted as its own.
        std::shared_ptr<PeerProofs> proofs = PeerProofs::shared();
    };

    AmbervaleMediaHTTPServer(boost::asio::io_context& io, std::uint16_t httpPort, std::uint16_t mediaPort,
                             Services services);
    ~AmbervaleMediaHTTPServer();
    AmbervaleMediaHTTPServer(const AmbervaleMediaHTTPServer&) = delete;
    AmbervaleMediaHTTPServer& operator=(const AmbervaleMediaHTTPServer&) = delete;

    // Set by the owner right after construction.
    MediaHTTPRoutes::UDIDProvider udidProvider;
    MediaHTTPRoutes::SessionProvider sessionProvider;
    MediaHTTPRoutes::CapacityProvider capacityProvider;

    const std::uint16_t httpPort;
    const std::uint16_t mediaPort;
    const std::string mediaHost = "127.0.0.1";

    // Stops any previous listener, then binds 127.0.0.1:httpPort (0: a port
    // the system picks, as for every listener of the host). Throws the
    // listener's Error when the port cannot be bound.
    void start();
    // Closes the listener and every event stream. Answers under way on other
    // connections run to their end.
    void stop();

    bool isListening() const { return isListening_; }
    // The port bound by the running listener.
    std::optional<std::uint16_t> boundPort() const;
    std::size_t subscriberCount() const { return subscribers_.size(); }

private:
    class Connection;

    void routeMediaHTTPRequest(const std::string& head, const std::shared_ptr<Connection>& connection);
    void acceptConnection(boost::asio::ip::tcp::socket socket);
    void listenerStateChanged(bool ready, const std::string& description);
    void openSSEStream(const std::shared_ptr<Connection>& connection, const std::optional<std::string>& origin,
                       const std::optional<std::string>& tier, const std::optional<std::string>& target);
    void serveShot(const std::shared_ptr<Connection>& connection, std::optional<std::string> origin,
                   std::optional<std::string> udid);
    void removeSubscriber(const Connection* connection);
    std::string joinedOrigins() const;

    boost::asio::io_context& io_;
    Services services_;
    std::unique_ptr<MediaHTTPRouter> router_;
    std::shared_ptr<AmbervaleTCPListener> listener_;
    bool isListening_ = false;
    std::map<const Connection*, std::shared_ptr<SSESubscriber>> subscribers_;
    std::int64_t nextSubscriberID_ = 1;
};

}  // namespace velto
