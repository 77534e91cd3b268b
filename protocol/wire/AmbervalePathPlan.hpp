#pragma once

#include <utility>  // before the Asio coroutine headers, which g++ 12 needs

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/wire/AmbervaleEndpoint.hpp"
#include "protocol/wire/AmbervalePathInputs.hpp"

namespace velto {

// How a client orders the ways it knows to reach one host, and how it finds
// the first that answers. Every client plans the same way through these; the
// host itself never calls them.
namespace AmbervalePathPlan {

// Answers whether the endpoint can be reached, giving up after the timeout
// (seconds). The planner never times the probe itself.
using Probe = std::function<boost::asio::awaitable<bool>(AmbervaleEndpoint endpoint, double timeoutSeconds)>;
using TimeoutFor = std::function<double(AmbervalePathKind kind)>;

// Bonjour first (always as lan), then the direct addresses and the public
// host ordered by kind, each host and SSH port only once (the first wins);
// unusable ones (a port below 1, an empty host, kind "relay") are left out.
// The relay endpoint, when available, comes last.
std::vector<AmbervaleEndpoint> plan(const AmbervalePathInputs& inputs);

// By kind priority; endpoints of one kind keep their order.
std::vector<AmbervaleEndpoint> sort(std::vector<AmbervaleEndpoint> endpoints);

// Seconds a probe of this kind may take unless the caller says otherwise.
double defaultTimeout(AmbervalePathKind kind);

// Probes the candidates in sorted order, strictly one at a time, and yields
// the first whose probe answers true. The relay endpoint and endpoints
// lacking a port are never probed nor returned. An empty timeoutFor means
// defaultTimeout. Arguments are taken by value: the coroutine outlives the
// caller's expression. An exception from the probe ends the search and
// reaches the caller.
boost::asio::awaitable<std::optional<AmbervaleEndpoint>> firstReachable(std::vector<AmbervaleEndpoint> candidates,
                                                                        TimeoutFor timeoutFor, Probe probe);
boost::asio::awaitable<std::optional<AmbervaleEndpoint>> firstReachable(std::vector<AmbervaleEndpoint> candidates,
                                                                        Probe probe);

}  // namespace AmbervalePathPlan
}  // namespace velto
