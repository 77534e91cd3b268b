// Both ends of the cloud relay in one process, for end-to-end tests against
// a stand-in relay: the host's tunnel (the runtime's adapter, reports on a
// main actor) connecting streams to local ports, and the client bridge
// listening on 127.0.0.1.
//
//   relay_endpoints [--tunnel URL --ssh-port N --agent-port N --media-port N]
//                   [--bridge BASE --session ID --token T]
//                   [--ca FILE] [--manual-clock]
//
// Standard output, one event per line:
//   state connected | state lost <detail> | state stopped
//   bridge <ssh port> <agent port> <media port> | bridge-error <message>
// Standard input, one command per line (with --manual-clock):
//   sleepers N   waits until N timers sleep on the clock: "sleepers ok|timeout"
//   next         "next <ms>": the time until the earliest timer, or "next none"
//   advance MS   moves the clock; "advanced" follows every report it caused
// "stop" or the end of input stops both ends and exits after "state stopped".

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/reach/MacCloudRelayTunnel.hpp"
#include "protocol/relay/CloudRelayClientBridge.hpp"
#include "platform/MallocTuning.hpp"

using namespace velto;

namespace {

struct Arguments {
    std::string tunnelURL;
    int sshPort = 0;
    int agentPort = 0;
    int mediaPort = 0;
    std::string bridgeBase;
    std::string session;
    std::string token;
    std::optional<std::string> caFile;
    bool manualClock = false;
};

Arguments parse(int argc, char** argv) {
    Arguments out;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (name == "--tunnel") out.tunnelURL = value();
        else if (name == "--ssh-port") out.sshPort = std::stoi(value());
        else if (name == "--agent-port") out.agentPort = std::stoi(value());
        else if (name == "--media-port") out.mediaPort = std::stoi(value());
        else if (name == "--bridge") out.bridgeBase = value();
        else if (name == "--session") out.session = value();
        else if (name == "--token") out.token = value();
        else if (name == "--ca") out.caFile = value();
        else if (name == "--manual-clock") out.manualClock = true;
    }
    return out;
}

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

// Waits on the main actor until everything it was given before has run.
void drainMainActor(MainActor& actor) {
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    actor.post([&] {
        std::lock_guard lock(mutex);
        ran = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ran; });
}

}  // namespace

int main(int argc, char** argv) {
    velto::MallocTuning::keepFreedMemory();
    Arguments args = parse(argc, argv);
    MainActor actor;
    actor.start();
    ManualClock manual;
    Clock& clock = args.manualClock ? static_cast<Clock&>(manual) : SystemClock::shared();
    RelayTLSOptions tls{args.caFile};

    std::mutex stopMutex;
    std::condition_variable stoppedChanged;
    bool stopped = false;

    std::shared_ptr<MacCloudRelayTunnel> tunnel;
    if (!args.tunnelURL.empty()) {
        tunnel = std::make_shared<MacCloudRelayTunnel>(
            actor, clock, args.tunnelURL, MacCloudRelayTunnel::Ports{args.sshPort, args.agentPort, args.mediaPort},
            tls);
        tunnel->setOnStateChange([&](bool connected, std::optional<std::string> detail) {
            if (connected) {
                say("state connected");
            } else if (detail) {
                say("state lost " + *detail);
            } else {
                say("state stopped");
                std::lock_guard lock(stopMutex);
                stopped = true;
                stoppedChanged.notify_all();
            }
        });
        tunnel->start();
    }

    std::shared_ptr<CloudRelayClientBridge> bridge;
    if (!args.bridgeBase.empty()) {
        try {
            bridge = CloudRelayClientBridge::start(actor.executor(), args.bridgeBase, args.session, args.token, tls);
            say("bridge " + std::to_string(bridge->sshPort()) + " " + std::to_string(bridge->agentPort()) + " " +
                std::to_string(bridge->mediaPort()));
        } catch (const std::exception& error) {
            say(std::string("bridge-error ") + error.what());
        }
    }

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "stop") break;
        if (command == "sleepers") {
            std::size_t count = 0;
            in >> count;
            say(manual.waitForSleepers(count) ? "sleepers ok" : "sleepers timeout");
        } else if (command == "next") {
            auto next = manual.nextWakeTime();
            say(next ? "next " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    *next - manual.now())
                                                    .count())
                     : std::string("next none"));
        } else if (command == "advance") {
            long long ms = 0;
            in >> ms;
            manual.advance(std::chrono::milliseconds(ms));
            drainMainActor(actor);
            say("advanced");
        }
    }

    if (bridge) bridge->close();
    if (tunnel) {
        tunnel->stop();
        std::unique_lock lock(stopMutex);
        stoppedChanged.wait(lock, [&] { return stopped; });
    }
    drainMainActor(actor);
    tunnel.reset();
    bridge.reset();
    actor.stop();
    return 0;
}
