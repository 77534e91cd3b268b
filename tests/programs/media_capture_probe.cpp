// Runs one capture engine on an X display, the way the host runs one for a
// capture session, and writes what it produces so end-to-end tests and the
// benchmark can check it with ordinary tools:
//
//   media_capture_probe --out DIR [--display :N]
//                       [--target display|window|simulator] [--id N]
//                       [--bundle-id ID] [--name NAME] [--udid UDID]
//                       [--tier quality|balanced|performance]
//                       [--jpeg-every N] [--heartbeat-ms N]
//                       [--clock system|manual]
//
// A display target takes a RandR monitor id (the main one without --id), a
// window target a window id (and the app's bundle id, so a reopened window
// is followed), a simulator target the device's name and, when
// known, its udid (without one the engine learns it from the window title).
// The tier is pinned (default quality) so the frame rate and size do not
// follow the load.
//
// DIR gets stream.h264 (every encoded access unit, Annex B, in order),
// frame-<n>.jpg for every N-th frame (default 30; 0 writes none and stands
// for no JPEG viewer, so the engine encodes H.264 alone, as for a host whose
// viewers all take H.264),
// heartbeat.txt (one line per main-actor tick: milliseconds on the monotonic
// clock; a tick that comes late shows the main actor was held) and the
// host log under logs/.
//
// Standard output, one line per event: "STARTED", "FRAME <n> <w>x<h> idr=<0|1>
// bytes=<n> at=<ms>" (the monotonic clock once the frame is encoded), "UDID
// <udid>" once the engine knows the device,
// "PERMISSION <granted 0|1> <message>", "KEYFRAME_WANTED", "TARGET <kind>"
// after a switch, "REFUSED <message>" for a target the engine refuses.
//
// With a manual clock the engine's time (its ticks, watchdog and pacing)
// moves only on the command "advance", and the heartbeat keeps to real time.
//
// Commands, one a line on standard input:
//   keyframe                      asks for a keyframe, as a new viewer does
//   target display|window <id>    switches the target
//   advance <ms>                  moves a manual clock on; "ADVANCED <ms>"
//                                 once what came due has run and its log
//                                 lines are in the file
//   quit                          ends the program (so does the end of input)

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/media/H264AnnexB.hpp"
#include "MacAmbervaleKit/media/SimulatorStreamEngine.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/X11DesktopSession.hpp"
#include "platform/X11ScreenCaptureStream.hpp"
#include "protocol/wire/Error.hpp"
#include "support/StreamEnginePeer.hpp"

namespace {

using namespace velto;

struct Options {
    std::filesystem::path out;
    std::optional<std::string> display;
    std::string target = "display";
    std::optional<std::int64_t> id;
    std::optional<std::string> bundleID;
    std::string name;
    std::optional<std::string> udid;
    StreamPerfTier tier = StreamPerfTier::quality;
    int jpegEvery = 30;
    int heartbeatMilliseconds = 50;
    bool manualClock = false;
};

int usage() {
    std::fprintf(stderr,
                 "usage: media_capture_probe --out DIR [--display :N] [--target display|window|simulator] [--id N]\n"
                 "       [--bundle-id ID] [--name NAME] [--udid UDID] [--tier quality|balanced|performance] [--jpeg-every N]\n"
                 "       [--heartbeat-ms N] [--clock system|manual]\n");
    return 2;
}

std::optional<StreamPerfTier> tierNamed(const std::string& name) {
    if (name == "quality") return StreamPerfTier::quality;
    if (name == "balanced") return StreamPerfTier::balanced;
    if (name == "performance") return StreamPerfTier::performance;
    return std::nullopt;
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    try {
        for (int at = 1; at + 1 < argc; at += 2) {
            const std::string name = argv[at], value = argv[at + 1];
            if (name == "--out") options.out = value;
            else if (name == "--display") options.display = value;
            else if (name == "--target") options.target = value;
            else if (name == "--id") options.id = std::stoll(value);
            else if (name == "--bundle-id") options.bundleID = value;
            else if (name == "--name") options.name = value;
            else if (name == "--udid") options.udid = value;
            else if (name == "--jpeg-every") options.jpegEvery = std::stoi(value);
            else if (name == "--heartbeat-ms") options.heartbeatMilliseconds = std::stoi(value);
            else if (name == "--clock" && (value == "system" || value == "manual"))
                options.manualClock = value == "manual";
            else if (name == "--tier") {
                const auto tier = tierNamed(value);
                if (!tier) return std::nullopt;
                options.tier = *tier;
            } else {
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (options.out.empty() || options.heartbeatMilliseconds < 1) return std::nullopt;
    return options;
}

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << line << std::endl;
}

// Stands for a viewer, so the engine encodes what viewers of both codecs
// would want; it has no connection to close.
class ProbeViewer final : public IMediaViewerConnection {
public:
    void cancel() override {}
};

// Writes what the engine publishes; runs on the main actor only.
class FrameSink {
public:
    FrameSink(const Options& options) : folder_(options.out), jpegEvery_(options.jpegEvery) {
        h264_.open(folder_ / "stream.h264", std::ios::binary | std::ios::trunc);
    }

    void take(const SimulatorFrameEncoder::Result& frame) {
        ++count_;
        bool idr = false;
        std::size_t bytes = 0;
        if (frame.h264) {
            idr = H264AnnexB::holdsIDRSlice(*frame.h264);
            bytes = frame.h264->size();
            h264_.write(reinterpret_cast<const char*>(frame.h264->data()), static_cast<std::streamsize>(bytes));
            h264_.flush();
        }
        if (frame.jpeg && jpegEvery_ > 0 && (count_ - 1) % jpegEvery_ == 0) writeJPEG(*frame.jpeg);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        say("FRAME " + std::to_string(count_) + " " + std::to_string(frame.width) + "x" +
            std::to_string(frame.height) + " idr=" + (idr ? "1" : "0") + " bytes=" + std::to_string(bytes) +
            " at=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    }

private:
    void writeJPEG(const Bytes& jpeg) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%05lld.jpg", static_cast<long long>(count_));
        std::ofstream file(folder_ / name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }

    std::filesystem::path folder_;
    int jpegEvery_;
    long long count_ = 0;
    std::ofstream h264_;
};

AmbervaleStreamTarget initialTarget(const Options& options) {
    if (options.target == "window") return AmbervaleStreamTarget::window(options.id.value_or(0), options.bundleID);
    AmbervaleStreamTarget target = AmbervaleStreamTarget::display(options.id.value_or(0));
    if (!options.id) target.displayID.reset();
    return target;
}

// Switches the target and reports the outcome; a refusal is reported, not
// fatal, so a test can go on.
boost::asio::awaitable<void> switchTarget(std::shared_ptr<SimulatorStreamEngine> engine,
                                          AmbervaleStreamTarget target) {
    try {
        co_await engine->setTarget(target);
        say("TARGET " + engine->currentTarget().kind);
    } catch (const Error& error) {
        say("REFUSED " + error.message());
    }
}

// Writes the main actor's ticks; a late tick is a held main actor.
boost::asio::awaitable<void> heartbeat(std::filesystem::path file, std::chrono::milliseconds interval) {
    std::ofstream out(file, std::ios::trunc);
    for (;;) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        out << std::chrono::duration_cast<std::chrono::milliseconds>(now).count() << '\n';
        out.flush();
        co_await SystemClock::shared().sleep(interval);
    }
}

void watchEngine(SimulatorStreamEngine& engine, FrameSink& sink, const std::shared_ptr<ProbeViewer>& h264Viewer,
                 const std::shared_ptr<ProbeViewer>& jpegViewer) {
    // Held as viewers without being admitted: nothing is sent to them, but
    // the engine encodes for both codecs.
    const auto viewers = test::StreamEnginePeer::viewers(engine);
    viewers.viewers = {h264Viewer};
    if (jpegViewer) viewers.viewers.push_back(jpegViewer);
    viewers.h264Viewers.insert(h264Viewer.get());
    auto udidSeen = std::make_shared<std::optional<std::string>>();
    engine.setFrameObserver([&sink, &engine, udidSeen](const SimulatorFrameEncoder::Result& frame) {
        sink.take(frame);
        const auto udid = engine.preferredSimulatorUDID();
        if (udid && udid != *udidSeen) {
            *udidSeen = udid;
            say("UDID " + *udid);
        }
    });
    engine.setOnPermissionChange([](bool granted, const std::string& message) {
        say(std::string("PERMISSION ") + (granted ? "1 " : "0 ") + message);
    });
}

// Reads commands until "quit" or the end of the input.
void readCommands(MainActor& actor, const std::shared_ptr<SimulatorStreamEngine>& engine,
                  const std::shared_ptr<ProbeViewer>& h264Viewer, ManualClock* manualClock) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, kind;
        std::int64_t id = 0;
        words >> command;
        if (command == "quit") return;
        if (command == "keyframe") {
            // As a viewer that starts decoding asks: a still screen sends no
            // frames, so the stream is also asked for the next one.
            actor.call([&] {
                test::StreamEnginePeer::viewers(*engine).pendingKeyframeViewers.insert(h264Viewer.get());
                if (const auto& stream = test::StreamEnginePeer::capture(*engine).scStream) stream->deliverNextFrame();
            });
            say("KEYFRAME_WANTED");
        } else if (command == "advance" && manualClock && (words >> id)) {
            manualClock->advance(std::chrono::milliseconds(id));
            // What the woken sleepers queued on the actor has run too, and
            // what they logged is in the file.
            actor.call([] {});
            AmbervaleFileLogger::logLineSync("probe clock advanced " + std::to_string(id) + " ms", "media");
            say("ADVANCED " + std::to_string(id));
        } else if (command == "target" && (words >> kind >> id)) {
            AmbervaleStreamTarget target =
                kind == "window" ? AmbervaleStreamTarget::window(id) : AmbervaleStreamTarget::display(id);
            boost::asio::co_spawn(actor.executor(), switchTarget(engine, target), boost::asio::detached);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) return usage();
    std::filesystem::create_directories(options->out / "logs");
    AmbervaleFileLogger::setLogsFolderForTesting(options->out / "logs");

    MainActor actor;
    actor.start();
    FrameSink sink(*options);
    const auto h264Viewer = std::make_shared<ProbeViewer>();
    const auto jpegViewer = options->jpegEvery > 0 ? std::make_shared<ProbeViewer>() : nullptr;

    SimulatorStreamEngine::Environment environment;
    environment.mainActor = actor.executor();
    ManualClock manualClock;
    environment.clock = options->manualClock ? static_cast<Clock*>(&manualClock) : &SystemClock::shared();
    environment.desktop = std::make_shared<X11DesktopSession>(options->display);
    environment.makeCaptureStream = [display = options->display] {
        return std::make_unique<X11ScreenCaptureStream>(display);
    };
    environment.runner = &ProcessRunner::shared();

    const auto engine = actor.call([&] {
        auto made = SimulatorStreamEngine::create(environment);
        test::StreamEnginePeer::tiers(*made).lockedPerfTier = options->tier;
        made->start();
        watchEngine(*made, sink, h264Viewer, jpegViewer);
        if (options->target == "simulator") {
            made->focusDevice(options->name, options->udid);
        } else {
            boost::asio::co_spawn(actor.executor(), switchTarget(made, initialTarget(*options)),
                                  boost::asio::detached);
        }
        boost::asio::co_spawn(actor.executor(),
                              heartbeat(options->out / "heartbeat.txt",
                                        std::chrono::milliseconds(options->heartbeatMilliseconds)),
                              boost::asio::detached);
        return made;
    });
    say("STARTED");
    readCommands(actor, engine, h264Viewer, options->manualClock ? &manualClock : nullptr);
    actor.call([&] {
        engine->setFrameObserver(nullptr);
        engine->setOnPermissionChange(nullptr);
        engine->stop();
    });
    actor.stop();
    AmbervaleFileLogger::logLineSync("probe done", "media");
    return 0;
}
