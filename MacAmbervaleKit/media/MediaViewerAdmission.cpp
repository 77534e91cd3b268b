#include "MacAmbervaleKit/media/MediaViewerAdmission.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/media/ViewerConnection.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

namespace asio = boost::asio;

MediaViewerAdmission::MediaViewerAdmission(asio::any_io_executor mainActor, Clock& clock,
                                           std::shared_ptr<PeerProofs> proofs, Attach attach)
    : mainActor_(std::move(mainActor)),
      clock_(clock),
      proofs_(std::move(proofs)),
      attach_(std::move(attach)),
      refusalPayload_(std::make_shared<const Bytes>(bytesFrom(writeCompactJSON(refusal().toJSON())))),
      refusalLog_(std::chrono::minutes(1)) {}

AmbervaleStreamRefusal MediaViewerAdmission::refusal() {
    return AmbervaleStreamRefusal{
        std::string(AmbervaleStreamRefusal::kMessageType), std::string(AmbervaleStreamRefusal::kUnauthenticated),
        "This media port serves only addresses that signed in: send a request with the pairing PIN or a "
        "session.hello ticket on the agent port, or log in over SSH, from this address, then connect again. "
        "Nothing was streamed.",
        std::nullopt, std::nullopt};
}

void MediaViewerAdmission::accept(asio::ip::tcp::socket socket) {
    ++judging_;
    asio::co_spawn(mainActor_, admitWhenJudged(std::move(socket)), asio::detached);
}

asio::awaitable<void> MediaViewerAdmission::admitWhenJudged(asio::ip::tcp::socket socket) {
    const auto self = shared_from_this();
    auto judged = proofs_->judgePeerOf(socket.native_handle());
    const std::string peer = co_await std::move(judged);
    --judging_;
    admitFrom(std::move(socket), peer);
}

// Viewers waiting for a proof are counted per party: the unknown ones as one.
void MediaViewerAdmission::admitFrom(asio::ip::tcp::socket socket, const std::string& peer) {
    const std::string address = PinAttemptLimiter::sourceKeyOfPeer(socket.native_handle());
    Origin origin{peer, peer == address ? peer : peer + " from " + address};
    auto viewer = ViewerConnection::create(std::move(socket));
    if (peer == PeerProofs::kBridgePeer) {
        attach_(viewer);
        return;
    }
    if (proofs_->holds(peer)) {
        admit(viewer, origin);
        return;
    }
    if (waiting_[PeerProofs::limitKey(peer)] >= kWaitingPerPeer || waitingInAll_ >= kWaitingInAll) {
        refuse(viewer, peer);
        return;
    }
    ++waiting_[PeerProofs::limitKey(peer)];
    ++waitingInAll_;
    asio::co_spawn(mainActor_, awaitProof(std::move(viewer), std::move(origin)), asio::detached);
}

// The client may have opened its viewer and its agent connection at once:
// the proof its PIN makes admits the viewer within one poll.
asio::awaitable<void> MediaViewerAdmission::awaitProof(std::shared_ptr<ViewerConnection> viewer, Origin origin) {
    const auto self = shared_from_this();
    const std::string& peer = origin.peer;
    const auto deadline = clock_.now() + proofs_->proofWait();
    bool proven = proofs_->holds(peer);
    while (!proven && clock_.now() < deadline) {
        co_await clock_.sleep(std::min<Clock::Duration>(kProofPoll, deadline - clock_.now()));
        proven = proofs_->holds(peer);
    }
    if (auto left = waiting_.find(PeerProofs::limitKey(peer)); left != waiting_.end() && --left->second == 0) {
        waiting_.erase(left);
    }
    --waitingInAll_;
    if (proven) {
        admit(viewer, origin);
    } else {
        refuse(viewer, peer);
    }
}

void MediaViewerAdmission::admit(const std::shared_ptr<ViewerConnection>& viewer, const Origin& origin) {
    const std::weak_ptr<MediaViewerAdmission> weak = weak_from_this();
    viewer->setGate(ViewerConnection::Gate{proofs_, origin.peer, origin.shareKey, refusalPayload_,
                                           [weak, peer = origin.peer] {
                                               if (auto self = weak.lock()) self->logRefusal(peer, "proof ended");
                                           }});
    attach_(viewer);
}

// Sent before the viewer is started: nothing it sent is read, and the close
// follows the refusal.
void MediaViewerAdmission::refuse(const std::shared_ptr<ViewerConnection>& viewer, const std::string& peer) {
    logRefusal(peer, "no proof");
    viewer->send(refusalPayload_, [viewer](const std::optional<std::string>&) { viewer->cancel(); });
}

void MediaViewerAdmission::logRefusal(const std::string& peer, const std::string& why) {
    refusalLog_.logLine(peer, clock_.now(), "media viewer refused (unauthenticated " + why + ") from " + peer, "media");
}

}  // namespace velto
