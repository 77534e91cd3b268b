#include "protocol/wire/AmbervalePathPlan.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "protocol/wire/UnicodeText.hpp"

namespace velto::AmbervalePathPlan {
namespace {

// The candidate list with the rule every planned endpoint but the relay
// passes: all ports at least 1, a non-empty host, and a host and SSH port
// not seen before (compared exactly, letter case included).
class Candidates {
public:
    void add(AmbervaleEndpoint endpoint) {
        if (!endpoint.hasAllPorts() || endpoint.host.empty()) return;
        if (!seen_.emplace(endpoint.host, endpoint.sshPort).second) return;
        list_.push_back(std::move(endpoint));
    }

    std::vector<AmbervaleEndpoint> take() { return std::move(list_); }

private:
    std::set<std::pair<std::string, std::int64_t>> seen_;
    std::vector<AmbervaleEndpoint> list_;
};

// The cloud's kind text, matched without regard to case; a kind this build
// does not know is treated as public. Relay addresses are not direct paths.
std::optional<AmbervalePathKind> directKind(const std::string& kind) {
    const std::string lower = UnicodeText::lowercased(kind);
    if (lower == "relay") return std::nullopt;
    auto parsed = parseAmbervalePathKind(lower);
    return parsed.value_or(AmbervalePathKind::publicWAN);
}

AmbervaleEndpoint endpointOf(const CloudDirectAddress& address, AmbervalePathKind kind) {
    return AmbervaleEndpoint{kind,
                             address.host,
                             address.sshPort.value_or(0),
                             address.agentPort.value_or(0),
                             address.mediaPort.value_or(0),
                             address.interface.value_or("")};
}

AmbervaleEndpoint publicEndpoint(const AmbervalePathInputs& inputs, std::string host) {
    return AmbervaleEndpoint{AmbervalePathKind::publicWAN, std::move(host), inputs.publicSSHPort.value_or(0),
                             inputs.publicAgentPort.value_or(0), inputs.publicMediaPort.value_or(0), ""};
}

AmbervaleEndpoint relayEndpoint() { return AmbervaleEndpoint{AmbervalePathKind::relay, "relay", 0, 0, 0, ""}; }

bool isProbeable(const AmbervaleEndpoint& endpoint) { return !isRelay(endpoint.kind) && endpoint.hasAllPorts(); }

}  // namespace

std::vector<AmbervaleEndpoint> plan(const AmbervalePathInputs& inputs) {
    Candidates candidates;
    if (inputs.bonjour) {
        AmbervaleEndpoint local = *inputs.bonjour;
        local.kind = AmbervalePathKind::lan;
        candidates.add(std::move(local));
    }
    for (const CloudDirectAddress& address : inputs.directAddresses) {
        if (auto kind = directKind(address.kind)) candidates.add(endpointOf(address, *kind));
    }
    std::string publicHost = UnicodeText::trimmed(inputs.publicHost.value_or(""));
    if (!publicHost.empty()) candidates.add(publicEndpoint(inputs, std::move(publicHost)));

    std::vector<AmbervaleEndpoint> planned = sort(candidates.take());
    if (inputs.relayAvailable) planned.push_back(relayEndpoint());
    return planned;
}

std::vector<AmbervaleEndpoint> sort(std::vector<AmbervaleEndpoint> endpoints) {
    std::stable_sort(endpoints.begin(), endpoints.end(),
                     [](const AmbervaleEndpoint& a, const AmbervaleEndpoint& b) { return a.kind < b.kind; });
    return endpoints;
}

double defaultTimeout(AmbervalePathKind kind) {
    switch (kind) {
        case AmbervalePathKind::lan:
            return 1.5;
        case AmbervalePathKind::tailscale:
            return 2.5;
        case AmbervalePathKind::publicWAN:
            return 5.0;
        case AmbervalePathKind::relay:
            return 0.0;
    }
    return 0.0;
}

boost::asio::awaitable<std::optional<AmbervaleEndpoint>> firstReachable(std::vector<AmbervaleEndpoint> candidates,
                                                                        TimeoutFor timeoutFor, Probe probe) {
    std::vector<AmbervaleEndpoint> ordered = sort(std::move(candidates));
    for (AmbervaleEndpoint& endpoint : ordered) {
        if (!isProbeable(endpoint)) continue;
        const double timeout = timeoutFor ? timeoutFor(endpoint.kind) : defaultTimeout(endpoint.kind);
        if (co_await probe(endpoint, timeout)) co_return std::move(endpoint);
    }
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<AmbervaleEndpoint>> firstReachable(std::vector<AmbervaleEndpoint> candidates,
                                                                        Probe probe) {
    return firstReachable(std::move(candidates), TimeoutFor(), std::move(probe));
}

}  // namespace velto::AmbervalePathPlan
