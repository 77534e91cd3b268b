#include "protocol/wire/AmbervalePathPlan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velto {
namespace {

namespace asio = boost::asio;
using K = AmbervalePathKind;

AmbervaleEndpoint ep(K kind, std::string host, std::int64_t ssh = 2222, std::int64_t agent = 27821,
                     std::int64_t media = 27822, std::string interface = "") {
    return AmbervaleEndpoint{kind, std::move(host), ssh, agent, media, std::move(interface)};
}

CloudDirectAddress address(std::string kind, std::string host, std::optional<std::int64_t> ssh = 2222,
                           std::optional<std::int64_t> agent = 27821, std::optional<std::int64_t> media = 27822,
                           std::optional<std::string> interface = std::nullopt) {
    return CloudDirectAddress{std::move(kind), std::move(host), std::move(interface), ssh, agent, media, std::nullopt};
}

std::vector<std::string> ids(const std::vector<AmbervaleEndpoint>& endpoints) {
    std::vector<std::string> out;
    for (const auto& e : endpoints) out.push_back(e.id());
    return out;
}

// ---- planning --------------------------------------------------------------

TEST(AmbervalePathPlan, FullPlanOrder) {
    AmbervalePathInputs inputs;
    inputs.bonjour = ep(K::tailscale, "mac.local", 2222, 27821, 27822, "en0");
    inputs.directAddresses = {
        address("public", "203.0.113.7", 40022),
        address("tailscale", "100.64.0.9"),
        address("lan", "192.168.1.20", 2222, 27821, 27822, "en0"),
        address("WAN", "mac.example.net"),
        address("relay", "relay.example.net"),
        address("lan", "10.0.0.5"),
    };
    inputs.publicHost = "  198.51.100.4\n";
    inputs.publicSSHPort = 50022;
    inputs.publicAgentPort = 50021;
    inputs.publicMediaPort = 50023;
    inputs.relayAvailable = true;

    const std::vector<AmbervaleEndpoint> expected = {
        ep(K::lan, "mac.local", 2222, 27821, 27822, "en0"),
        ep(K::lan, "192.168.1.20", 2222, 27821, 27822, "en0"),
        ep(K::lan, "10.0.0.5"),
        ep(K::tailscale, "100.64.0.9"),
        ep(K::publicWAN, "203.0.113.7", 40022),
        ep(K::publicWAN, "mac.example.net"),
        ep(K::publicWAN, "198.51.100.4", 50022, 50021, 50023),
        ep(K::relay, "relay", 0, 0, 0),
    };
    EXPECT_EQ(AmbervalePathPlan::plan(inputs), expected);

    inputs.relayAvailable = false;
    auto withoutRelay = expected;
    withoutRelay.pop_back();
    EXPECT_EQ(AmbervalePathPlan::plan(inputs), withoutRelay);
}

TEST(AmbervalePathPlan, DirectAddressKinds) {
    struct Case {
        const char* kind;
        std::optional<K> planned;
    };
    const Case cases[] = {
        {"lan", K::lan},           {"LAN", K::lan},
        {"Tailscale", K::tailscale}, {"public", K::publicWAN},
        {"PUBLIC", K::publicWAN},  {"wan", K::publicWAN},
        {"", K::publicWAN},        {" lan", K::publicWAN},  // not trimmed
        {"relay", std::nullopt},   {"Relay", std::nullopt},
        {"RELAY", std::nullopt},   {"relay ", K::publicWAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        AmbervalePathInputs inputs;
        inputs.directAddresses = {address(c.kind, "10.1.2.3")};
        auto planned = AmbervalePathPlan::plan(inputs);
        if (!c.planned) {
            EXPECT_TRUE(planned.empty());
        } else {
            ASSERT_EQ(planned.size(), 1u);
            EXPECT_EQ(planned[0].kind, *c.planned);
        }
    }
}

TEST(AmbervalePathPlan, UnusableDirectAddressesAreLeftOut) {
    struct Case {
        const char* name;
        CloudDirectAddress address;
        bool kept;
    };
    const Case cases[] = {
        {"complete", address("lan", "10.0.0.1"), true},
        {"no agent port", address("lan", "10.0.0.1", 2222, std::nullopt), false},
        {"no media port", address("lan", "10.0.0.1", 2222, 27821, std::nullopt), false},
        {"no ssh port", address("lan", "10.0.0.1", std::nullopt), false},
        {"ssh port zero", address("lan", "10.0.0.1", 0), false},
        {"ssh port negative", address("lan", "10.0.0.1", -22), false},
        {"agent port zero", address("lan", "10.0.0.1", 2222, 0), false},
        {"empty host", address("lan", ""), false},
        {"blank host is not trimmed", address("lan", " "), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AmbervalePathInputs inputs;
        inputs.directAddresses = {c.address};
        EXPECT_EQ(AmbervalePathPlan::plan(inputs).size(), c.kept ? 1u : 0u);
    }
}

TEST(AmbervalePathPlan, DirectAddressFieldsCarryOver) {
    AmbervalePathInputs inputs;
    inputs.directAddresses = {address("lan", " 10.0.0.1 ", 22, 23, 24, "bridge0"), address("tailscale", "ts", 5, 6, 7)};
    EXPECT_EQ(AmbervalePathPlan::plan(inputs),
              (std::vector<AmbervaleEndpoint>{ep(K::lan, " 10.0.0.1 ", 22, 23, 24, "bridge0"),
                                              ep(K::tailscale, "ts", 5, 6, 7, "")}));
}

TEST(AmbervalePathPlan, FirstHostAndSSHPortWins) {
    struct Case {
        const char* name;
        std::vector<CloudDirectAddress> addresses;
        std::vector<std::string> planned;
    };
    const Case cases[] = {
        {"same host and ssh port as bonjour, other kind",
         {address("tailscale", "mac.local")},
         {"lan|mac.local:2222"}},
        {"same host, other ssh port",
         {address("lan", "mac.local", 2200)},
         {"lan|mac.local:2222", "lan|mac.local:2200"}},
        {"same host and ssh port, other agent and media ports",
         {address("lan", "mac.local", 2222, 1, 2)},
         {"lan|mac.local:2222"}},
        {"host differs in letter case",
         {address("lan", "MAC.local"), address("lan", "mac.LOCAL")},
         {"lan|mac.local:2222", "lan|MAC.local:2222", "lan|mac.LOCAL:2222"}},
        {"a later lan address loses to an earlier public one before sorting",
         {address("public", "h"), address("lan", "h")},
         {"lan|mac.local:2222", "public|h:2222"}},
        {"a dropped address claims no key",
         {address("lan", "h", 2222, std::nullopt), address("tailscale", "h")},
         {"lan|mac.local:2222", "tailscale|h:2222"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AmbervalePathInputs inputs;
        inputs.bonjour = ep(K::tailscale, "mac.local");
        inputs.directAddresses = c.addresses;
        EXPECT_EQ(ids(AmbervalePathPlan::plan(inputs)), c.planned);
    }
}

TEST(AmbervalePathPlan, PublicHost) {
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::optional<std::int64_t> media;
        std::vector<std::string> planned;
    };
    const Case cases[] = {
        {"absent", std::nullopt, 3, {"lan|10.0.0.1:2222"}},
        {"blanks only", " \t\n\u3000\u2028", 3, {"lan|10.0.0.1:2222"}},
        {"no media port", "198.51.100.4", std::nullopt, {"lan|10.0.0.1:2222"}},
        {"trimmed", "\u00a0 198.51.100.4\r\n", 3, {"lan|10.0.0.1:2222", "public|198.51.100.4:2222"}},
        {"trimmed before its key is formed", " 10.0.0.1 ", 3, {"lan|10.0.0.1:2222"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AmbervalePathInputs inputs;
        inputs.directAddresses = {address("lan", "10.0.0.1")};
        inputs.publicHost = c.host;
        inputs.publicSSHPort = 2222;
        inputs.publicAgentPort = 2;
        inputs.publicMediaPort = c.media;
        EXPECT_EQ(ids(AmbervalePathPlan::plan(inputs)), c.planned);
    }
}

TEST(AmbervalePathPlan, RelayAlone) {
    AmbervalePathInputs inputs;
    inputs.directAddresses = {address("lan", "10.0.0.1", 0)};
    inputs.publicHost = "   ";
    EXPECT_TRUE(AmbervalePathPlan::plan(inputs).empty());

    inputs.relayAvailable = true;
    auto planned = AmbervalePathPlan::plan(inputs);
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0], ep(K::relay, "relay", 0, 0, 0));
    EXPECT_EQ(planned[0].id(), "relay|relay:0");
}

TEST(AmbervalePathPlan, RelayIsNotSubjectToTheAddingRule) {
    // A direct address named "relay" with the relay's key would not block it.
    AmbervalePathInputs inputs;
    inputs.directAddresses = {address("lan", "relay", 1, 1, 1)};
    inputs.relayAvailable = true;
    EXPECT_EQ(ids(AmbervalePathPlan::plan(inputs)), (std::vector<std::string>{"lan|relay:1", "relay|relay:0"}));
}

TEST(AmbervalePathPlan, SortIsStableByPriority) {
    const std::vector<AmbervaleEndpoint> input = {
        ep(K::relay, "r"), ep(K::publicWAN, "p1"), ep(K::lan, "l1"), ep(K::tailscale, "t1"),
        ep(K::publicWAN, "p2"), ep(K::lan, "l2"), ep(K::tailscale, "t2"),
    };
    EXPECT_EQ(ids(AmbervalePathPlan::sort(input)),
              (std::vector<std::string>{"lan|l1:2222", "lan|l2:2222", "tailscale|t1:2222", "tailscale|t2:2222",
                                        "public|p1:2222", "public|p2:2222", "relay|r:2222"}));
    EXPECT_TRUE(AmbervalePathPlan::sort({}).empty());
}

TEST(AmbervalePathPlan, DefaultTimeouts) {
    EXPECT_EQ(AmbervalePathPlan::defaultTimeout(K::lan), 1.5);
    EXPECT_EQ(AmbervalePathPlan::defaultTimeout(K::tailscale), 2.5);
    EXPECT_EQ(AmbervalePathPlan::defaultTimeout(K::publicWAN), 5.0);
    EXPECT_EQ(AmbervalePathPlan::defaultTimeout(K::relay), 0.0);
}

// ---- probing ---------------------------------------------------------------

template <class T>
T run(asio::io_context& context, asio::awaitable<T> operation) {
    auto result = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    context.restart();
    return result.get();
}

// A probe that answers from a table of reachable hosts, records each call
// and really suspends, so overlapping probes would show.
struct ScriptedProbe {
    explicit ScriptedProbe(std::set<std::string> reachableHosts = {}) : reachable(std::move(reachableHosts)) {}

    std::set<std::string> reachable;
    std::vector<std::pair<std::string, double>> calls;
    int inFlight = 0;
    int mostInFlight = 0;

    AmbervalePathPlan::Probe probe() {
        return [this](AmbervaleEndpoint endpoint, double timeout) -> asio::awaitable<bool> {
            calls.emplace_back(endpoint.id(), timeout);
            mostInFlight = std::max(mostInFlight, ++inFlight);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --inFlight;
            co_return reachable.count(endpoint.host) > 0;
        };
    }
};

TEST(AmbervalePathPlan, ProbesInPriorityOrderUntilOneAnswers) {
    asio::io_context context;
    ScriptedProbe scripted({"100.64.0.9", "203.0.113.7"});
    const std::vector<AmbervaleEndpoint> candidates = {
        ep(K::relay, "relay", 0, 0, 0), ep(K::publicWAN, "203.0.113.7"), ep(K::tailscale, "100.64.0.9"),
        ep(K::lan, "10.0.0.5"),         ep(K::lan, "10.0.0.6", 2222, 0),
    };
    auto found = run(context, AmbervalePathPlan::firstReachable(candidates, scripted.probe()));
    EXPECT_EQ(found, ep(K::tailscale, "100.64.0.9"));
    const std::vector<std::pair<std::string, double>> expectedCalls = {{"lan|10.0.0.5:2222", 1.5},
                                                                       {"tailscale|100.64.0.9:2222", 2.5}};
    EXPECT_EQ(scripted.calls, expectedCalls);
    EXPECT_EQ(scripted.mostInFlight, 1);
}

TEST(AmbervalePathPlan, DefaultTimeoutPerKindWhenNoneAnswers) {
    asio::io_context context;
    ScriptedProbe scripted;
    auto found = run(context, AmbervalePathPlan::firstReachable(
                                  {ep(K::publicWAN, "p"), ep(K::tailscale, "t"), ep(K::lan, "l")}, scripted.probe()));
    EXPECT_FALSE(found.has_value());
    const std::vector<std::pair<std::string, double>> expectedCalls = {
        {"lan|l:2222", 1.5}, {"tailscale|t:2222", 2.5}, {"public|p:2222", 5.0}};
    EXPECT_EQ(scripted.calls, expectedCalls);
    EXPECT_EQ(scripted.mostInFlight, 1);
}

TEST(AmbervalePathPlan, CallerTimeoutsReplaceTheDefaults) {
    asio::io_context context;
    ScriptedProbe scripted;
    std::vector<K> asked;
    auto timeoutFor = [&](K kind) {
        asked.push_back(kind);
        return 0.25 + priority(kind);
    };
    auto found = run(context, AmbervalePathPlan::firstReachable({ep(K::publicWAN, "p"), ep(K::lan, "l")}, timeoutFor,
                                                                scripted.probe()));
    EXPECT_FALSE(found.has_value());
    const std::vector<std::pair<std::string, double>> expectedCalls = {{"lan|l:2222", 0.25}, {"public|p:2222", 2.25}};
    EXPECT_EQ(scripted.calls, expectedCalls);
    EXPECT_EQ(asked, (std::vector<K>{K::lan, K::publicWAN}));
}

TEST(AmbervalePathPlan, FirstAnswerEndsTheSearch) {
    asio::io_context context;
    ScriptedProbe scripted({"l1", "l2"});
    auto found =
        run(context, AmbervalePathPlan::firstReachable({ep(K::lan, "l1"), ep(K::lan, "l2")}, scripted.probe()));
    EXPECT_EQ(found, ep(K::lan, "l1"));
    EXPECT_EQ(scripted.calls.size(), 1u);
}

TEST(AmbervalePathPlan, RelayIsNeverProbedNorReturned) {
    asio::io_context context;
    ScriptedProbe scripted({"relay"});
    AmbervalePathInputs inputs;
    inputs.relayAvailable = true;
    auto found = run(context, AmbervalePathPlan::firstReachable(AmbervalePathPlan::plan(inputs), scripted.probe()));
    EXPECT_FALSE(found.has_value());
    EXPECT_TRUE(scripted.calls.empty());

    // Even a relay endpoint that carries ports is skipped.
    found = run(context, AmbervalePathPlan::firstReachable({ep(K::relay, "relay", 1, 1, 1)}, scripted.probe()));
    EXPECT_FALSE(found.has_value());
    EXPECT_TRUE(scripted.calls.empty());
}

TEST(AmbervalePathPlan, SeveralSearchesMayRunAtOnce) {
    asio::io_context context;
    ScriptedProbe first({"b"});
    ScriptedProbe second({"c"});
    auto one = asio::co_spawn(context,
                              AmbervalePathPlan::firstReachable({ep(K::lan, "a"), ep(K::lan, "b"), ep(K::lan, "c")},
                                                                first.probe()),
                              asio::use_future);
    auto two = asio::co_spawn(context,
                              AmbervalePathPlan::firstReachable({ep(K::lan, "a"), ep(K::lan, "b"), ep(K::lan, "c")},
                                                                second.probe()),
                              asio::use_future);
    context.run();
    EXPECT_EQ(one.get(), ep(K::lan, "b"));
    EXPECT_EQ(two.get(), ep(K::lan, "c"));
    EXPECT_EQ(first.calls.size(), 2u);
    EXPECT_EQ(second.calls.size(), 3u);
}

TEST(AmbervalePathPlan, AProbeErrorReachesTheCaller) {
    asio::io_context context;
    AmbervalePathPlan::Probe failing = [](AmbervaleEndpoint, double) -> asio::awaitable<bool> {
        throw std::runtime_error("probe broke");
        co_return false;
    };
    EXPECT_THROW(run(context, AmbervalePathPlan::firstReachable({ep(K::lan, "l")}, failing)), std::runtime_error);
}

}  // namespace
}  // namespace velto
