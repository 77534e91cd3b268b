#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/media/IMediaStreamEngine.hpp"
#include "protocol/wire/AmbervaleStreamRefusal.hpp"

namespace velto {

class ViewerConnection;

// The media port's door. A viewer is handed to the capture sessions only
// while its peer holds a proof (PeerProofs): one that connects before its
// client has signed in on the agent port waits, unread, for the proof as long
// as PeerProofs says (`PeerProofs::kProofWait`); then it gets the refusal
// "unauthenticated" and is closed.
// The media HTTP bridge's own viewers pass at once: the bridge has already
// applied its origin rules. Refusals are logged once a minute per peer.
// Everything here belongs to the main actor.
class MediaViewerAdmission : public std::enable_shared_from_this<MediaViewerAdmission> {
public:
    using Attach = std::function<void(IMediaStreamEngine::Viewer viewer)>;

    static constexpr Clock::Duration kProofPoll = std::chrono::milliseconds(250);
    // Connections waiting for a proof, from one peer and in all; beyond
    // them a new one is refused at once.
    static constexpr std::size_t kWaitingPerPeer = 4;
    static constexpr std::size_t kWaitingInAll = 256;

    MediaViewerAdmission(boost::asio::any_io_executor mainActor, Clock& clock, std::shared_ptr<PeerProofs> proofs,
                         Attach attach);

    // A connection the media listener accepted.
    // Its peer is told off the main actor (PeerProofs::judgePeerOf).
    void accept(boost::asio::ip::tcp::socket socket);

    static AmbervaleStreamRefusal refusal();
    std::size_t waitingCount() const { return waitingInAll_; }
    // Connections whose peer is still being told; read on the main actor.
    std::size_t judgingCount() const { return judging_; }

private:
    // Who connected: the peer, and what its viewers are counted by.
    struct Origin {
        std::string peer;
        std::string shareKey;
    };

    boost::asio::awaitable<void> admitWhenJudged(boost::asio::ip::tcp::socket socket);
    void admitFrom(boost::asio::ip::tcp::socket socket, const std::string& peer);
    boost::asio::awaitable<void> awaitProof(std::shared_ptr<ViewerConnection> viewer, Origin origin);
    void admit(const std::shared_ptr<ViewerConnection>& viewer, const Origin& origin);
    void refuse(const std::shared_ptr<ViewerConnection>& viewer, const std::string& peer);
    void logRefusal(const std::string& peer, const std::string& why);

    boost::asio::any_io_executor mainActor_;
    Clock& clock_;
    std::shared_ptr<PeerProofs> proofs_;
    Attach attach_;
    std::shared_ptr<const Bytes> refusalPayload_;
    LogThrottle refusalLog_;
    std::map<std::string, std::size_t> waiting_;
    std::size_t waitingInAll_ = 0;
    std::size_t judging_ = 0;
};

}  // namespace velto
