// Capture and H.264 encoding through our classes at a frame rate of the
// caller's choosing, for the rates the engine's tiers never ask for (they
// stop at 30): the X11 capture stream grabs one RandR monitor (its name's
// atom is its id, as the desktop session lists it), and
// one encode thread turns the newest grab into an access unit, as the
// engine's encode thread does.
//
//   capture_encode_bench <display> <monitor id> <fps> <seconds>
//
// Prints "frames=<n> cpu_ms_per_frame=<ms> bytes=<n> average_bit_rate=<bit/s>"
// for the <seconds> after the first encoded frame; the CPU time is the whole
// process's (capture thread, encode thread, all) from the stream's start.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "MacAmbervaleKit/media/SimulatorFrameEncoder.hpp"
#include "MacAmbervaleKit/media/StreamPerfTier.hpp"
#include "platform/X11ScreenCaptureStream.hpp"
#include "protocol/wire/Error.hpp"

namespace {

using namespace velto;

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The newest grab waits for the encode thread; an older one is replaced.
class NewestSample {
public:
    void put(ScreenCaptureSample sample) {
        std::lock_guard lock(mutex_);
        sample_ = std::move(sample);
        ready_.notify_one();
    }
    std::optional<ScreenCaptureSample> take(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, until, [&] { return sample_.has_value(); });
        std::optional<ScreenCaptureSample> taken = std::move(sample_);
        sample_.reset();
        return taken;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<ScreenCaptureSample> sample_;
};

int run(const std::string& display, std::uint64_t monitor, int fps, int seconds) {
    // Shared with the handlers: stopping does not wait for the capture
    // thread, which may still hand over a grab while this function returns.
    const auto newest = std::make_shared<NewestSample>();
    const auto failed = std::make_shared<std::atomic<bool>>(false);
    X11ScreenCaptureStream stream(display);
    ScreenCaptureConfiguration configuration;
    configuration.kind = ScreenCaptureTargetKind::display;
    configuration.targetID = monitor;
    configuration.framesPerSecond = fps;
    configuration.showsCursor = true;
    ScreenCaptureHandlers handlers;
    handlers.onSample = [newest](ScreenCaptureSample sample) {
        if (sample.status == ScreenCaptureFrameStatus::complete) newest->put(std::move(sample));
    };
    handlers.onStop = [failed](const Error& error) {
        std::fprintf(stderr, "capture stopped: %s\n", error.message().c_str());
        *failed = true;
    };
    std::promise<std::exception_ptr> started;
    stream.start(configuration, std::move(handlers), [&](std::exception_ptr error) { started.set_value(error); });
    if (started.get_future().get()) {
        std::fprintf(stderr, "capture did not start\n");
        return 1;
    }

    SimulatorFrameEncoder encoder;
    SimulatorStreamH264Encoder h264;
    h264.setFrameRate(fps);
    SimulatorFrameEncoder::Request request;
    request.maxEdge = StreamPerfTiers::maxEdge(StreamPerfTier::quality);
    request.wantH264 = true;
    long frames = 0;
    std::size_t bytes = 0;
    int width = 0, height = 0;
    const double cpuStart = processCPUSeconds();
    // Frames are counted for `seconds` from the first one encoded, as the
    // script counts the probe's and ffmpeg counts its own; the CPU time
    // still holds the start (the first buffers, the x264 session).
    const auto firstFrameBy = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::optional<std::chrono::steady_clock::time_point> end;
    while (!*failed && std::chrono::steady_clock::now() < end.value_or(firstFrameBy)) {
        auto sample = newest->take(end.value_or(firstFrameBy));
        if (!sample || !sample->bgrx) continue;
        const SimulatorFrameEncoder::Image image{sample->bgrx.get(), sample->width, sample->height,
                                                 static_cast<int>(sample->stride)};
        const auto result = encoder.encode(image, request, h264);
        if (!result || !result->h264) continue;
        if (!end) end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        ++frames;
        bytes += result->h264->size();
        width = result->width;
        height = result->height;
    }
    const double cpu = processCPUSeconds() - cpuStart;
    stream.stop();
    if (frames == 0) {
        std::fprintf(stderr, "no frame was encoded\n");
        return 1;
    }
    std::printf("frames=%ld cpu_ms_per_frame=%.4f bytes=%zu average_bit_rate=%lld\n", frames,
                cpu * 1000 / static_cast<double>(frames), bytes,
                static_cast<long long>(SimulatorStreamH264Encoder::averageBitRate(width, height, fps)));
    // Out before the exit, which the capture thread may still be winding down beside.
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: capture_encode_bench <display> <monitor id> <fps> <seconds>\n");
        return 2;
    }
    return run(argv[1], std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), std::atoi(argv[4]));
}
