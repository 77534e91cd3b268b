// The slow local-peer check (sandboxes without control groups of their own,
// so a connection's party is found by reading descriptors) against a
// teammate that holds many descriptors in its sandbox: for 0, 100 000 and
// 500 000 descriptors, how long telling a new local connection's party takes
// through the path the host's ports use (PeerProofs::judgePeerOf, off the
// event loop, within its deadline) and what it answers, and the longest
// round trip of a ping on the owner's connection that stays open on that
// event loop meanwhile. Goals: the ping within 50 ms throughout, every new
// connection told within 100 ms (or unknown, which admits nothing).
//
//   local_peer_fallback_bench [descriptors...]
//
// Needs bwrap and velto-sandbox-exec beside it (local_peer.sh links it), and
// root to let the sandbox hold that many descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "platform/LinuxLocalPeers.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/TeammateSandbox.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

double millis(Steady::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

struct Judged {
    double ms = 0;
    std::string peer;
};

// The host's side: one event loop that echoes the owner's pings on the first
// connection and has every later one's peer told as the ports do.
class Host {
public:
    explicit Host(std::shared_ptr<velto::PeerProofs> proofs)
        : proofs_(std::move(proofs)), acceptor_(actor_.context(), {asio::ip::make_address("127.0.0.1"), 0}) {
        actor_.start();
        actor_.spawn([this]() -> asio::awaitable<void> { co_await acceptLoop(); });
    }
    ~Host() {
        actor_.call([this] { acceptor_.close(); });
        actor_.stop();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // The peers told since the last call.
    std::vector<Judged> take(std::size_t count) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return judged_.size() >= count; });
        return std::exchange(judged_, {});
    }

private:
    asio::awaitable<void> acceptLoop() {
        for (bool first = true;; first = false) {
            auto accepted = acceptor_.async_accept(asio::use_awaitable);
            asio::ip::tcp::socket socket = co_await std::move(accepted);
            if (first) {
                actor_.spawn(echo(std::move(socket)));
                continue;
            }
            actor_.spawn(judge(std::move(socket)));
        }
    }
    // Until the owner's side closes.
    static asio::awaitable<void> echo(asio::ip::tcp::socket socket) {
        char byte;
        boost::system::error_code error;
        for (;;) {
            auto read = asio::async_read(socket, asio::buffer(&byte, 1),
                                         asio::redirect_error(asio::use_awaitable, error));
            co_await std::move(read);
            if (error) co_return;
            auto written = asio::async_write(socket, asio::buffer(&byte, 1),
                                             asio::redirect_error(asio::use_awaitable, error));
            co_await std::move(written);
            if (error) co_return;
        }
    }
    asio::awaitable<void> judge(asio::ip::tcp::socket socket) {
        const auto start = Steady::now();
        auto judged = proofs_->judgePeerOf(socket.native_handle());
        std::string peer = co_await std::move(judged);
        std::lock_guard lock(lock_);
        judged_.push_back({millis(Steady::now() - start), std::move(peer)});
        changed_.notify_all();
    }

    std::shared_ptr<velto::PeerProofs> proofs_;
    velto::MainActor actor_;
    asio::ip::tcp::acceptor acceptor_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Judged> judged_;
};

// The owner's open connection: a ping every 5 ms, the longest round trip kept.
class Pinger {
public:
    explicit Pinger(std::uint16_t port) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto start = Steady::now();
                char byte = 'p';
                if (::write(socket_, &byte, 1) != 1 || ::read(socket_, &byte, 1) != 1) return;
                const double took = millis(Steady::now() - start);
                double held = longest_.load();
                while (took > held && !longest_.compare_exchange_weak(held, took)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~Pinger() {
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }
    double takeLongest() { return longest_.exchange(0); }

private:
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<double> longest_{0};
    std::thread thread_;
};

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// The teammate's side: processes in its sandbox that open `descriptors` in
// all (as many per process as its limit lets), then connect to the host and
// hold them until that connection ends.
const char* kHolder = R"(
import os, resource, socket, sys
wanted, port = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
per = max(1, min(wanted, hard - 64))
held_r, held_w = os.pipe()
ready_r, ready_w = os.pipe()
children, left = 0, wanted
while left > per:
    if os.fork() == 0:
        os.close(held_w)
        fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(per)]
        os.write(ready_w, b"x")
        os.read(held_r, 1)
        os._exit(0)
    children += 1
    left -= per
fds = [os.open("/dev/null", os.O_RDONLY) for _ in range(left)]
for _ in range(children):
    os.read(ready_r, 1)
s = socket.create_connection(("127.0.0.1", port))
s.recv(1)
)";

struct Sandbox {
    std::future<velto::ProcessResult> done;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {0, 100000, 500000};
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rlimit limit{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_NOFILE, &limit);

    auto peers = std::make_shared<velto::LinuxLocalPeers>(velto::LinuxLocalPeers::Options{.trustGroups = false});
    auto proofs = std::make_shared<velto::PeerProofs>(velto::SystemClock::shared(), velto::PeerProofs::kLingering, peers);
    Host host(proofs);
    Pinger pinger(host.port());
    const fs::path tenant = fs::temp_directory_path() / ("local-peer-fallback-" + std::to_string(::getpid()));
    for (const char* folder : {"Projects", "tmp", "bin"}) fs::create_directories(tenant / folder);

    std::printf("%-12s %-26s %-28s %-14s\n", "descriptors", "new owner connection (ms)", "new sandbox connection (ms)",
                "owner ping max");
    bool metGoals = true;
    for (const int count : counts) {
        velto::TeammateConfinement confinement{.teammate = "bench", .tenantRoot = tenant};
        std::optional<velto::TeammateSandbox::ConfinedCommand> made;
        try {
            made = velto::TeammateSandbox::shared().confine(
                confinement, {"/usr/bin/python3", "-c", kHolder, std::to_string(count), std::to_string(host.port())},
                {{"PATH", "/usr/bin:/bin"}}, tenant / "Projects", velto::TeammateSandbox::Streams::pipes);
        } catch (const std::exception& error) {
            std::printf("no sandbox here: %s\n", error.what());
            return 77;
        }
        const velto::TeammateSandbox::ConfinedCommand confined = *made;
        pinger.takeLongest();
        auto done = std::async(std::launch::async, [confined] {
            return velto::ProcessRunner::shared().run(
                velto::ProcessRequest{.argv = confined.argv, .environment = confined.environment});
        });
        // The sandbox's own connection comes once it holds its descriptors.
        const auto fromSandbox = host.take(1).front();
        std::vector<int> owners;
        std::vector<Judged> ownerJudged;
        for (int n = 0; n < 5; ++n) {
            owners.push_back(connectTo(host.port()));
            ownerJudged.push_back(host.take(1).front());
        }
        const double ping = pinger.takeLongest();
        double ownerWorst = 0;
        for (const auto& judged : ownerJudged) ownerWorst = std::max(ownerWorst, judged.ms);
        std::printf("%-12d %8.1f %-17s %8.1f %-19s %8.1f ms\n", count, ownerWorst, ownerJudged.back().peer.c_str(),
                    fromSandbox.ms, fromSandbox.peer.substr(0, 19).c_str(), ping);
        metGoals = metGoals && ping <= 50 && ownerWorst <= 100 && fromSandbox.ms <= 100;
        for (const int fd : owners) ::close(fd);
        // The host closed the sandbox's connection once it was told: the
        // holder ends, and its children with the pipe it held.
        done.wait();
    }
    std::error_code ignored;
    fs::remove_all(tenant, ignored);
    std::printf("goals (ping <= 50 ms, told <= 100 ms): %s\n", metGoals ? "met" : "missed");
    return 0;
}
