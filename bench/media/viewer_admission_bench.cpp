// What the media port's admission check costs frame delivery: 5 viewers on
// loopback TCP, each through our ViewerConnection, fed frames as fast as it
// takes them (one frame in flight per viewer, the next sent when the last
// one's write completed, as the capture engine does). The gated side is a
// viewer that must prove itself: its connection has a Gate and looks up
// its peer's proof in PeerProofs before every frame (a network address or,
// as here, a local party). The ungated side is the host's own viewer, which
// has none: the path every viewer took before the check. Both run in the
// same process, alternated, each run on 5 fresh connections.
//
//   viewer_admission_bench [frame bytes] [seconds per run] [runs per side]
//
// Prints each run's frames per second per viewer (as the viewers' readers
// count them) and the CPU time the connections' thread spent per frame
// delivered; for each, both medians and the ratio gated/ungated, beside the
// spread of the ungated runs (max/min), which is this machine's noise. The
// frames are sent as fast as the viewers take them, far above any capture
// rate, so that the per-frame cost of the check is all there is to see.
#include <pthread.h>
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/media/ViewerConnection.hpp"

namespace {

using namespace velto;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

constexpr int kViewers = 5;

// A viewer's side of the connection: reads the frames and counts them.
class Reader {
public:
    explicit Reader(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Reader() {
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        thread_.join();
    }
    long frames() const { return frames_.load(std::memory_order_relaxed); }

private:
    void run() {
        std::vector<std::uint8_t> buffer(1 << 20);
        std::uint64_t left = 0;  // bytes of the current frame still to come
        int header = 0;
        std::uint32_t length = 0;
        for (;;) {
            boost::system::error_code error;
            const std::size_t count = socket_.read_some(asio::buffer(buffer), error);
            if (error || count == 0) return;
            for (std::size_t at = 0; at < count;) {
                if (left == 0 && header < 4) {
                    length = (length << 8) | buffer[at++];
                    if (++header == 4) {
                        left = length;
                        if (left == 0) finishFrame(header, length);
                    }
                    continue;
                }
                const std::size_t take = std::min<std::uint64_t>(left, count - at);
                at += take;
                left -= take;
                if (left == 0) finishFrame(header, length);
            }
        }
    }
    void finishFrame(int& header, std::uint32_t& length) {
        header = 0;
        length = 0;
        frames_.fetch_add(1, std::memory_order_relaxed);
    }

    asio::ip::tcp::socket socket_;
    std::atomic<long> frames_{0};
    std::thread thread_;
};

// Keeps one frame in flight to a viewer until told to stop. The next frame
// is sent from a handler of its own, as the engine's completions are.
void feed(asio::io_context& io, const std::shared_ptr<ViewerConnection>& viewer,
          const std::shared_ptr<const Bytes>& frame, const std::shared_ptr<std::atomic<bool>>& stop) {
    viewer->send(frame, [&io, viewer, frame, stop](const std::optional<std::string>& error) {
        if (error || *stop) return;
        asio::post(io, [&io, viewer, frame, stop] { feed(io, viewer, frame, stop); });
    });
}

struct Side {
    std::shared_ptr<PeerProofs> proofs;  // none: the host's own viewers
};

struct Run {
    double framesPerSecond;       // per viewer, the mean over the 5
    double actorMicrosPerFrame;   // CPU of the thread the connections run on
};

double threadCPUSeconds(std::thread& thread) {
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One run on 5 fresh connections.
Run runOnce(const Side& side, std::size_t frameBytes, double seconds) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<std::shared_ptr<ViewerConnection>> viewers;
    const auto refusal = std::make_shared<const Bytes>(Bytes{'{', '}'});
    for (int n = 0; n < kViewers; ++n) {
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted = acceptor.accept();
        // The peer as the media port names it: this process is the owner's.
        const std::string peer = side.proofs ? side.proofs->peerOf(accepted.native_handle()) : std::string();
        if (side.proofs && !side.proofs->holds(peer)) {
            // Refused viewers take no frames: a run would count nothing.
            std::fprintf(stderr, "the gated viewers' peer %s holds no proof\n", peer.c_str());
            std::exit(1);
        }
        auto viewer = ViewerConnection::create(std::move(accepted));
        if (side.proofs) viewer->setGate({side.proofs, peer, peer, refusal, {}});
        readers.push_back(std::make_unique<Reader>(std::move(client)));
        viewers.push_back(std::move(viewer));
    }
    const auto frame = std::make_shared<const Bytes>(frameBytes, std::uint8_t{0x5a});
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    for (const auto& viewer : viewers) {
        viewer->start();
        feed(io, viewer, frame, stop);
    }
    std::thread loop([&io] { io.run(); });

    auto total = [&] {
        long sum = 0;
        for (const auto& reader : readers) sum += reader->frames();
        return sum;
    };
    // A short warm-up, then the counted span.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = total();
    const double cpuBefore = threadCPUSeconds(loop);
    const auto start = Steady::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long after = total();
    const double cpu = threadCPUSeconds(loop) - cpuBefore;
    const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();

    *stop = true;
    asio::post(io, [&] {
        for (const auto& viewer : viewers) viewer->cancel();
    });
    readers.clear();
    io.stop();
    loop.join();
    const auto frames = static_cast<double>(after - before);
    return {frames / elapsed / kViewers, frames > 0 ? cpu * 1e6 / frames : 0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string joined(const std::vector<double>& values, const char* format) {
    std::string text;
    char number[32];
    for (double value : values) {
        if (!text.empty()) text += ' ';
        std::snprintf(number, sizeof number, format, value);
        text += number;
    }
    return text;
}

// One measure of both sides: the runs, their medians and the ratio.
void report(const char* what, const char* format, const std::vector<double>& ungated,
            const std::vector<double>& gated, const char* goal) {
    const double ungatedMedian = median(ungated), gatedMedian = median(gated);
    const auto [low, high] = std::minmax_element(ungated.begin(), ungated.end());
    std::printf("  %s\n    per run: ungated %s; gated %s\n", what, joined(ungated, format).c_str(),
                joined(gated, format).c_str());
    std::printf("    medians: ungated %s, gated %s, ratio gated/ungated %.3f (%s); ungated runs max/min %.3f\n",
                joined({ungatedMedian}, format).c_str(), joined({gatedMedian}, format).c_str(),
                gatedMedian / ungatedMedian, goal, *high / *low);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t frameBytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32 * 1024;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    if (frameBytes == 0 || seconds <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: viewer_admission_bench [frame bytes] [seconds per run] [runs per side]\n");
        return 2;
    }
    // The proof the owner's own processes hold (the viewers here are this
    // process's), beside those of a few addresses, as the record of a host
    // with clients looks.
    auto proofs = std::make_shared<PeerProofs>(SystemClock::shared());
    for (int n = 2; n < 10; ++n) proofs->prove(proofs->newHolder(), "192.0.2." + std::to_string(n), {});
    proofs->prove(proofs->newHolder(), PeerProofs::kOwnerPeer, {});

    std::vector<double> fpsGated, fpsUngated, cpuGated, cpuUngated;
    for (int run = 0; run < runs; ++run) {
        const Run ungated = runOnce(Side{}, frameBytes, seconds);
        const Run gated = runOnce(Side{proofs}, frameBytes, seconds);
        fpsUngated.push_back(ungated.framesPerSecond);
        fpsGated.push_back(gated.framesPerSecond);
        cpuUngated.push_back(ungated.actorMicrosPerFrame);
        cpuGated.push_back(gated.actorMicrosPerFrame);
    }
    std::printf("%d viewers, frames of %zu bytes, %d runs of %.1f s per side, alternated\n", kViewers, frameBytes,
                runs, seconds);
    report("frames/s per viewer", "%.0f", fpsUngated, fpsGated, "goal >= 0.98, or within the ungated spread");
    report("main-actor CPU us per frame", "%.2f", cpuUngated, cpuGated, "goal <= 1.02");
    // The check alone, for scale: what a gated viewer adds to every frame.
    constexpr int kLookUps = 1'000'000;
    const auto lookUpsStart = Steady::now();
    int held = 0;
    for (int n = 0; n < kLookUps; ++n) held += proofs->holds(PeerProofs::kOwnerPeer) ? 1 : 0;
    const double lookUpNanos =
        std::chrono::duration<double, std::nano>(Steady::now() - lookUpsStart).count() / kLookUps;
    std::printf("  the proof look-up alone: %.0f ns (%d of %d held)\n", lookUpNanos, held, kLookUps);
    return 0;
}
