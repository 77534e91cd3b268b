// The SSH server alone, for end-to-end tests and the bench.
//
//   ssh_server_host --data-home <dir> --pin <pin> [--projects-root <dir>]
//                   [--host 127.0.0.1] [--port 0] [--login-grace-ms <ms>]
//                   [--pin-clock manual] [--login-shell <program>]
//                   [--sandbox-pids-max N]
//                   [--isolation-policy FILE --isolation-key X --isolation-device ID
//                    [--isolation-arming stdin]]
//
// The application folder is <dir>/VeltoMacAmbervale (the host key, the
// authorized keys and the log live there). Once listening it writes
// "PORT <port>" to standard output, and "AUTH_OK" after every successful
// login, "LOGIN_ENDED" when the connection of a login has ended. It stops
// on SIGTERM or SIGINT, ending open connections.
// --sandbox-pids-max N is what a teammate's sandboxes together may start,
// as the host's setting would say.
// --login-grace-ms shortens the time a client has to log in. --login-shell
// runs commands and shells in that program instead of the account's login
// shell, so that a test's commands do not depend on who runs it. With
// --pin-clock manual, wrong PINs are counted on a clock that stands still
// until a line "advance <ms>" arrives on standard input; each such line is
// answered with "ADVANCED" once the clock has moved; the addresses that
// logged in are kept in the application folder's known-addresses file, as
// the host keeps them. The --isolation-*
// options arm the real team isolation controller with the signed policy in
// FILE (see support/PolicyArmedIsolation.hpp); teammates' home links then
// live in <dir>/home, which becomes HOME, and the developer tools found
// under that HOME are linked into each teammate's tenant "bin". With
// --isolation-arming stdin the host starts unarmed; a line "arm" on standard
// input applies the policy (answered "ARMED") and "disarm" disarms it
// (answered "DISARMED"), as the cloud does while clients stay connected.

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/PinAttemptLimiter.hpp"
#include "MacAmbervaleKit/ssh/AmbervaleSSHServer.hpp"
#include "MacAmbervaleKit/tools/TenantHostToolsStore.hpp"
#include "platform/AppFolders.hpp"
#include "platform/ProcessSignals.hpp"
#include "platform/TeammateSandbox.hpp"
#include "protocol/wire/Error.hpp"
#include "support/PolicyArmedIsolation.hpp"
#include "platform/DescriptorLimit.hpp"
#include "platform/MallocTuning.hpp"

namespace {

std::mutex outputLock;

void say(const std::string& text) {
    std::lock_guard lock(outputLock);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int usage() {
    std::fputs("usage: ssh_server_host --data-home DIR --pin PIN [--projects-root DIR] [--host ADDR] [--port N] "
               "[--login-grace-ms MS] [--pin-clock manual] [--login-shell PROGRAM] [--sandbox-pids-max N] "
               "[--isolation-policy FILE --isolation-key X --isolation-device ID [--isolation-arming stdin]]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    velto::MallocTuning::keepFreedMemory();
    velto::DescriptorLimit::raiseToHardLimit();
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before any thread exists (arming the isolation already logs,
    // which starts the log's writer), so only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::string dataHome, pin, projectsRoot, loginShell, host = "127.0.0.1";
    int port = 0;
    long loginGraceMs = 0;
    bool manualPinClock = false;
    bool armOnStdin = false;
    velto::test::PolicyArmedIsolation isolationPolicy;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "--data-home") {
            dataHome = value;
        } else if (option == "--pin") {
            pin = value;
        } else if (option == "--projects-root") {
            projectsRoot = value;
        } else if (option == "--host") {
            host = value;
        } else if (option == "--port") {
            port = std::atoi(value.c_str());
        } else if (option == "--login-grace-ms") {
            loginGraceMs = std::atol(value.c_str());
        } else if (option == "--login-shell") {
            loginShell = value;
        } else if (option == "--pin-clock" && value == "manual") {
            manualPinClock = true;
        } else if (option == "--isolation-arming" && value == "stdin") {
            armOnStdin = true;
        } else if (option == "--sandbox-pids-max") {
            auto limits = velto::TeammateSandbox::limits();
            limits.pids = std::strtoull(value.c_str(), nullptr, 10);
            velto::TeammateSandbox::setLimits(limits);
        } else if (!isolationPolicy.take(option, value)) {
            return usage();
        }
    }
    if (dataHome.empty() || pin.empty() || argc % 2 == 0) return usage();
    if ((isolationPolicy.given() || armOnStdin) && !isolationPolicy.complete()) return usage();
    ::setenv("XDG_DATA_HOME", std::filesystem::absolute(dataHome).c_str(), 1);
    if (projectsRoot.empty()) projectsRoot = (std::filesystem::absolute(dataHome) / "Projects").string();
    std::filesystem::create_directories(projectsRoot);
    std::shared_ptr<velto::ITeamIsolation> isolation;
    std::unique_ptr<velto::TenantHostToolsStore> hostTools;
    std::shared_ptr<velto::TeamIsolationController> controller;
    if (isolationPolicy.given()) {
        try {
            controller = armOnStdin ? isolationPolicy.unarmed(dataHome) : isolationPolicy.arm(dataHome);
            // Teammates find the owner's tools (under the HOME arm set) first on PATH.
            hostTools = std::make_unique<velto::TenantHostToolsStore>(controller);
            hostTools->attachTo(*controller);
            isolation = controller;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "isolation not armed: %s\n", error.what());
            return 1;
        }
    }

    velto::ProcessSignals::ignoreSIGPIPE();

    int status = 0;
    {
        velto::AmbervaleSSHServer server(projectsRoot, port, pin, isolation);
        server.setListenHost(host);
        if (!loginShell.empty()) server.setLoginShell(loginShell);
        server.setOnAuthSuccess([](std::uint64_t) { say("AUTH_OK"); });
        server.setOnLoginEnded([](std::uint64_t) { say("LOGIN_ENDED"); });
        if (loginGraceMs > 0) {
            velto::AmbervaleSSHServer::ConnectionLimits limits;
            limits.loginGrace = std::chrono::milliseconds(loginGraceMs);
            server.setConnectionLimits(limits);
        }
        static velto::ManualClock pinClock;
        if (manualPinClock) {
            auto limiter = std::make_shared<velto::PinAttemptLimiter>(pinClock, velto::PinAttemptLimiter::Settings{});
            limiter->keepKnownAddressesIn(velto::AppFolders::applicationFolder() /
                                          velto::PinAttemptLimiter::kKnownAddressesFileName);
            server.setPinAttemptLimiter(std::move(limiter));
        }
        if (manualPinClock || armOnStdin) {
            std::thread([controller, isolationPolicy] {
                std::string line;
                while (std::getline(std::cin, line)) {
                    if (line.rfind("advance ", 0) == 0) {
                        pinClock.advance(std::chrono::milliseconds(std::atol(line.c_str() + 8)));
                        say("ADVANCED");
                    } else if (line == "arm" && controller) {
                        try {
                            isolationPolicy.apply(*controller);
                            say("ARMED");
                        } catch (const std::exception& error) {
                            say(std::string("ARM_FAILED ") + error.what());
                        }
                    } else if (line == "disarm" && controller) {
                        controller->disarm();
                        say("DISARMED");
                    }
                }
            }).detach();
        }
        try {
            server.start();
        } catch (const velto::Error& error) {
            std::fprintf(stderr, "start failed: %s\n", error.what());
            return 1;
        }
        say("PORT " + std::to_string(server.boundPort()));
        int received = 0;
        sigwait(&stopSignals, &received);
    }
    velto::AmbervaleFileLogger::logLineSync("ssh_server_host stopped", "ssh");
    return status;
}
