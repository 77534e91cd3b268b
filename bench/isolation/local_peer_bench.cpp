// What telling a local peer's party costs per accepted connection, beside a
// plain loopback connect and accept in the same run: the median of `rounds`
// rounds of `count` connections each, for
//   - the owner's own peer with no teammate sandbox running (one netlink
//     look-up and a look at the host's control group);
//   - the owner's peer while a teammate's sandbox runs in its own control
//     group;
//   - a peer inside that sandbox;
//   - the owner's peer while the sandbox runs without a group of its own
//     (the groups are not trusted, so every process of the account is
//     looked at for a holder outside the sandbox: the slow path);
//   - a peer inside that sandbox, found by its descriptors.
// bwrap and velto-sandbox-exec must be usable for the sandbox cases; they
// are left out with a note otherwise.
//
//   local_peer_bench [count] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/LinuxLocalPeers.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/TeammateSandbox.hpp"
#include "platform/UniqueFd.hpp"

namespace {

using velto::UniqueFd;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Listener {
    UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};

    Listener() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket.get(), 1024) != 0 ||
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("listen");
            std::exit(1);
        }
    }
    std::uint16_t port() const { return ntohs(address.sin_port); }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Microseconds per connection: connect and accept, and what `check` adds
// on the accepted socket.
struct Costs {
    double accept = 0;
    double check = 0;
};

Costs measureOwn(const Listener& listener, int count, int rounds, const std::function<void(int)>& check) {
    std::vector<double> accepts, checks;
    for (int round = 0; round < rounds; ++round) {
        Clock::duration accepting{}, checking{};
        for (int n = 0; n < count; ++n) {
            const auto start = Clock::now();
            UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address);
            UniqueFd server(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            const auto accepted = Clock::now();
            check(server.get());
            checking += Clock::now() - accepted;
            accepting += accepted - start;
        }
        accepts.push_back(std::chrono::duration<double, std::micro>(accepting).count() / count);
        checks.push_back(std::chrono::duration<double, std::micro>(checking).count() / count);
    }
    return {median(accepts), median(checks)};
}

// The same for one connection a sandboxed process made, checked `count`
// times per round (its connect is not the anchor's: see the owner's rows).
double measureHeld(int fd, int count, int rounds, const std::function<void(int)>& check) {
    std::vector<double> checks;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        for (int n = 0; n < count; ++n) check(fd);
        checks.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count);
    }
    return median(checks);
}

std::function<void(int)> checkWith(velto::LinuxLocalPeers& peers, velto::LocalParty::Kind expected, bool& wrong) {
    return [&peers, expected, &wrong](int fd) {
        const auto peer = peers.find(fd);
        if (!peer || !peer->socket || peers.partyOf(*peer->socket).kind != expected) wrong = true;
    };
}

void report(const char* what, const Costs& costs) {
    std::printf("%-58s accept %8.1f us  check %8.1f us  ratio %6.2f\n", what, costs.accept, costs.check,
                costs.check / costs.accept);
}

// A sandboxed bash of teammate "bench" that holds one connection to the
// listener until the host answers.
struct Sandboxed {
    std::future<velto::ProcessResult> done;
    UniqueFd held;
};

std::optional<Sandboxed> startSandbox(const Listener& listener, const fs::path& tenant) {
    try {
        velto::TeammateConfinement confinement{.teammate = "bench", .tenantRoot = tenant};
        const auto confined = velto::TeammateSandbox::shared().confine(
            confinement,
            {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "; read -u 3 l"},
            {{"PATH", "/usr/bin:/bin"}}, tenant / "Projects", velto::TeammateSandbox::Streams::pipes);
        Sandboxed sandbox;
        sandbox.done = std::async(std::launch::async, [confined] {
            return velto::ProcessRunner::shared().run(
                velto::ProcessRequest{.argv = confined.argv, .environment = confined.environment});
        });
        sandbox.held.reset(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return sandbox;
    } catch (const std::exception& error) {
        std::printf("sandbox cases left out: %s\n", error.what());
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    Listener listener;
    velto::LinuxLocalPeers grouped;
    velto::LinuxLocalPeers scanned({.trustGroups = false});
    bool wrong = false;
    using Kind = velto::LocalParty::Kind;
    std::printf("%d connections a round, median of %d rounds\n", count, rounds);
    report("owner, no sandbox running", measureOwn(listener, count, rounds, checkWith(grouped, Kind::owner, wrong)));

    const fs::path tenant = fs::temp_directory_path() / ("local-peer-bench-" + std::to_string(::getpid()));
    for (const char* folder : {"Projects", "tmp", "bin"}) fs::create_directories(tenant / folder);
    if (auto sandbox = startSandbox(listener, tenant)) {
        report("owner, a sandbox running in its own group",
               measureOwn(listener, count, rounds, checkWith(grouped, Kind::owner, wrong)));
        const double inside = measureHeld(sandbox->held.get(), count, rounds, checkWith(grouped, Kind::teammate, wrong));
        std::printf("%-58s                     check %8.1f us\n", "a peer in the sandbox, by its group", inside);
        report("owner, a sandbox without a group (look at processes)",
               measureOwn(listener, std::max(1, count / 10), rounds, checkWith(scanned, Kind::owner, wrong)));
        const double found =
            measureHeld(sandbox->held.get(), std::max(1, count / 10), rounds, checkWith(scanned, Kind::teammate, wrong));
        std::printf("%-58s                     check %8.1f us\n", "a peer in the sandbox, by its descriptors", found);
        [[maybe_unused]] auto ignored = ::write(sandbox->held.get(), "\n", 1);
        sandbox->done.wait();
    }
    std::error_code ignored;
    fs::remove_all(tenant, ignored);
    if (wrong) {
        std::printf("a check gave the wrong party\n");
        return 1;
    }
    return 0;
}
