// The agent server alone, for end-to-end tests and the ping benchmark.
//
//   agent_server_host --data-home <dir> [--pin <pin>] [--isolation]
//                     [--ticket <ticket>=<subject>[:<role>]]... [--host 127.0.0.1]
//                     [--frame-timeout-ms <ms>] [--pin-limiter off] [--pin-clock manual]
//                     [--isolation-policy FILE --isolation-key X --isolation-device ID]
//
// Every listener binds a port the system picks on the given address (the
// media HTTP bridge on 127.0.0.1). The application folder, and with it the
// log, is <dir>/VeltoMacAmbervale. Without --pin no PIN verifies. --isolation
// arms a stand-in team isolation that admits exactly the --ticket texts with
// their subject and organisation role. The --isolation-* options arm the
// real team isolation controller instead, with the signed policy in FILE
// (see support/PolicyArmedIsolation.hpp) and the teammates' signing material
// wired to their programs as the host wires it; teammates' home links live in
// <dir>/home, which becomes HOME. Once listening it writes one JSON line
// to standard output:
//   {"agentPort":N,"mediaPort":N,"mediaHTTPPort":N,"inputPort":N}
// It stops on SIGTERM or SIGINT, writing "STOPPED" once the log is flushed.
// With --pin-clock manual, wrong PINs on the agent port are counted on a
// clock that stands still until a line "advance <ms>" arrives on standard
// input (answered "ADVANCED" once the clock has moved), and the addresses
// that gave the PIN are kept in the application folder's known-addresses
// file, as the host keeps them.

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/PolicyArmedIsolation.hpp"
#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/device/input/AmbervaleInputService.hpp"
#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaService.hpp"
#include "MacAmbervaleKit/runtime/RuntimeAgentServer.hpp"
#include "MacAmbervaleKit/ssh/auth/PairingPIN.hpp"
#include "platform/AppFolders.hpp"
#include "platform/ProcessSignals.hpp"
#include "platform/MallocTuning.hpp"
#include "platform/TeammateSandbox.hpp"

namespace {

struct Options {
    std::string dataHome;
    std::optional<std::string> pin;
    bool isolation = false;
    std::vector<std::string> tickets;
    std::string host = "127.0.0.1";
    long frameTimeoutMs = 0;
    bool pinLimiter = true;
    bool manualPinClock = false;
    velto::test::PolicyArmedIsolation isolationPolicy;
};

int usage() {
    std::fputs("usage: agent_server_host --data-home DIR [--pin PIN] [--isolation] "
               "[--ticket TICKET=SUBJECT[:ROLE]]... [--host ADDR] [--frame-timeout-ms MS] [--pin-limiter off] "
               "[--pin-clock manual] [--sandbox-pids-max N] "
               "[--isolation-policy FILE --isolation-key X --isolation-device ID]\n",
               stderr);
    return 2;
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--isolation") {
            options.isolation = true;
            continue;
        }
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (option == "--data-home") {
            options.dataHome = value;
        } else if (option == "--pin") {
            options.pin = value;
        } else if (option == "--ticket") {
            options.tickets.push_back(value);
        } else if (option == "--host") {
            options.host = value;
        } else if (option == "--pin-limiter" && value == "off") {
            options.pinLimiter = false;
        } else if (option == "--pin-clock" && value == "manual") {
            options.manualPinClock = true;
        } else if (option == "--frame-timeout-ms") {
            options.frameTimeoutMs = std::atol(value.c_str());
        } else if (option == "--sandbox-pids-max") {
            // What a teammate's sandboxes together may start, as the host's
            // setting would say; small, so a fork bomb ends soon.
            auto limits = velto::TeammateSandbox::limits();
            limits.pids = std::strtoull(value.c_str(), nullptr, 10);
            velto::TeammateSandbox::setLimits(limits);
        } else if (!options.isolationPolicy.take(option, value)) {
            return std::nullopt;
        }
    }
    if (options.dataHome.empty() || (options.manualPinClock && !options.pinLimiter)) return std::nullopt;
    const auto& policy = options.isolationPolicy;
    // The stand-in and the real controller are two ways to arm, not one.
    if (policy.given() && (!policy.complete() || options.isolation || !options.tickets.empty())) return std::nullopt;
    return options;
}

// "<ticket>=<subject>[:<role>]"
bool addTicket(velto::test::FakeTeamIsolation& isolation, const std::string& entry) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    const std::string ticket = entry.substr(0, equals);
    std::string subject = entry.substr(equals + 1);
    std::optional<std::string> role;
    if (const auto colon = subject.find(':'); colon != std::string::npos) {
        role = subject.substr(colon + 1);
        subject.resize(colon);
    }
    isolation.addTicket(ticket, {subject, role});
    return true;
}

// A limiter on a clock of its own, moved by "advance <ms>" lines on standard input.
std::shared_ptr<velto::PinAttemptLimiter> manualPinLimiter() {
    static velto::ManualClock pinClock;
    auto limiter = std::make_shared<velto::PinAttemptLimiter>(pinClock, velto::PinAttemptLimiter::Settings{});
    limiter->keepKnownAddressesIn(velto::AppFolders::applicationFolder() /
                                  velto::PinAttemptLimiter::kKnownAddressesFileName);
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("advance ", 0) != 0) continue;
            pinClock.advance(std::chrono::milliseconds(std::atol(line.c_str() + 8)));
            std::puts("ADVANCED");
            std::fflush(stdout);
        }
    }).detach();
    return limiter;
}

}  // namespace

int main(int argc, char** argv) {
    velto::MallocTuning::keepFreedMemory();
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread exists (arming the isolation already logs,
    // which starts the log's writer), so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const auto options = parse(argc, argv);
    if (!options) return usage();
    ::setenv("XDG_DATA_HOME", std::filesystem::absolute(options->dataHome).c_str(), 1);
    const auto projectsRoot = std::filesystem::absolute(options->dataHome) / "Projects";
    std::filesystem::create_directories(projectsRoot);

    std::shared_ptr<velto::ITeamIsolation> isolation;
    if (options->isolationPolicy.given()) {
        try {
            auto controller = options->isolationPolicy.arm(options->dataHome);
            // Teammates' programs find their signing wrappers and keychain,
            // as in the host.
            velto::TenantSigningStore::shared().attachTo(*controller);
            isolation = controller;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "isolation not armed: %s\n", error.what());
            return 1;
        }
    } else {
        auto standIn = std::make_shared<velto::test::FakeTeamIsolation>();
        standIn->setArmed(options->isolation);
        for (const auto& ticket : options->tickets) {
            if (!addTicket(*standIn, ticket)) return usage();
        }
        isolation = standIn;
    }

    velto::ProcessSignals::ignoreSIGPIPE();

    velto::MainActor actor;
    actor.start();
    std::unique_ptr<velto::AmbervaleClientPresenceStore> presence;
    // The agent server with the media and input listeners beside it, wired
    // as the host's runtime wires them.
    std::unique_ptr<velto::RuntimeAgentServer> host;
    try {
        const auto ports = actor.call([&] {
            presence = std::make_unique<velto::AmbervaleClientPresenceStore>();
            host = std::make_unique<velto::RuntimeAgentServer>(actor, projectsRoot, 0, options->host, nullptr,
                                                               isolation);
            velto::AmbervaleAgentServer* server = &host->server();
            host->setMediaPort(0);
            host->setMediaHTTPPort(0);
            host->setInputPort(0);
            server->presenceStore = presence.get();
            if (!options->pinLimiter) server->gates().setPinAttemptLimiter(nullptr);
            if (options->manualPinClock) {
                server->gates().setPinAttemptLimiter(manualPinLimiter());
            }
            if (options->frameTimeoutMs > 0) {
                server->connectionLimits.frameTimeout = std::chrono::milliseconds(options->frameTimeoutMs);
            }
            if (const auto pin = options->pin) {
                server->setVerifyPairingPIN(
                    [pin = *pin](const std::string& candidate) { return velto::PairingPIN::matches(pin, candidate); });
            }
            host->start();
            return nlohmann::json{{"agentPort", server->boundPort().value_or(0)},
                                  {"mediaPort", host->media().boundMediaPort().value_or(0)},
                                  {"mediaHTTPPort", host->media().boundMediaHTTPPort().value_or(0)},
                                  {"inputPort", host->input().boundInputPort().value_or(0)}};
        });
        std::puts(ports.dump().c_str());
        std::fflush(stdout);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "agent server did not start: %s\n", error.what());
        return 1;
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    actor.call([&] {
        host->stop();
        host.reset();
        presence.reset();
    });
    actor.stop();
    velto::AmbervaleFileLogger::logLineSync("agent_server_host stopped", "agent");
    std::puts("STOPPED");
    std::fflush(stdout);
    return 0;
}
