#include "MacAmbervaleKit/reach/MacCloudRelayTunnel.hpp"

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "protocol/relay/CloudRelayMacTunnel.hpp"

namespace velto {
namespace {

// A port outside 0..65535 is the caller's mistake; 0 makes every stream of
// that channel fail to connect locally (and be closed) instead of reaching
// some other port by truncation.
std::uint16_t portOrZero(int port) { return port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0; }

}  // namespace

MacCloudRelayTunnel::MacCloudRelayTunnel(MainActor& actor, Clock& clock, std::string url, Ports ports,
                                         RelayTLSOptions tls)
    : actor_(actor), clock_(clock), url_(std::move(url)), ports_(ports), tls_(std::move(tls)) {}

MacCloudRelayTunnel::~MacCloudRelayTunnel() = default;

void MacCloudRelayTunnel::setURLProvider(URLProvider provider) { urlProvider_ = std::move(provider); }

void MacCloudRelayTunnel::setOnStateChange(StateHandler handler) { onStateChange_ = std::move(handler); }

void MacCloudRelayTunnel::start() { tunnel().start(); }

void MacCloudRelayTunnel::stop() { tunnel().stop(); }

bool MacCloudRelayTunnel::isConnected() const { return tunnel_ && tunnel_->isConnected(); }

CloudRelayMacTunnel& MacCloudRelayTunnel::tunnel() {
    if (tunnel_) return *tunnel_;
    CloudRelayMacTunnel::Options options;
    options.url = url_;
    options.sshPort = portOrZero(ports_.ssh);
    options.agentPort = portOrZero(ports_.agent);
    options.mediaPort = portOrZero(ports_.media);
    options.urlProvider = urlProvider_;
    // The handler is copied, not reached through this object: the report of
    // stop() runs after the runtime has dropped its tunnel.
    options.onStateChange = onStateChange_;
    options.reportExecutor = actor_.executor();
    Clock* clock = &clock_;
    options.time.now = [clock] { return clock->now(); };
    options.time.sleep = [clock](RelayTimeSource::Duration duration, std::stop_token stop) {
        return clock->sleep(duration, std::move(stop));
    };
    options.tls = tls_;
    // Relayed connections are one peer: the relay carries no word of which
    // client opened a stream, so a proof one relayed connection makes
    // admits the relay's media streams.
    options.onLocalEndpoint = [proofs = PeerProofs::shared()](std::uint16_t port, bool open) {
        if (open) {
            proofs->noteLocalEndpoint(port, PeerProofs::kRelayPeer);
        } else {
            proofs->forgetLocalEndpoint(port);
        }
    };
    tunnel_ = CloudRelayMacTunnel::create(actor_.executor(), std::move(options));
    return *tunnel_;
}

}  // namespace velto
