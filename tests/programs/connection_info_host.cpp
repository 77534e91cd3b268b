// The headless host's runtime for the clipboard end-to-end test: the
// standard environment (real servers on the ports given, the clipboard
// through xclip on $DISPLAY) except port mapping, which a fake router
// answers, since no UPnP router is reachable here and the connection
// details are only copied once internet access has a public address.
//
//   connection_info_host [--headless] [--listen-host HOST] --ssh-port N
//       --agent-port N --media-port N --media-http-port N --input-port N
//
// Standard output, like the headless host's banner:
//   Accepting clients (pid <pid>)
//     Pairing PIN:     <pin>
// then "copied" each time the clipboard helper has returned.
// SIGUSR1 turns internet access on and copies the connection details.
// SIGINT and SIGTERM stop accepting and end with status 0.

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "support/FakeUPnPPortMapper.hpp"

namespace {

using namespace velto;

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

// The environment's own pasteboard, announcing when each copy has returned
// so the test knows when to read the clipboard.
class AnnouncingPasteboard final : public IPasteboard {
public:
    explicit AnnouncingPasteboard(std::shared_ptr<IPasteboard> inner) : inner_(std::move(inner)) {}
    void setString(const std::string& text) override {
        inner_->setString(text);
        say("copied");
    }

private:
    std::shared_ptr<IPasteboard> inner_;
};

struct Ports {
    int ssh = 0, agent = 0, media = 0, mediaHTTP = 0, input = 0;
    std::string listenHost = "127.0.0.1";
};

Ports parse(int argc, char** argv) {
    Ports ports;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--headless") continue;
        const std::string value = i + 1 < argc ? argv[++i] : "";
        if (name == "--listen-host") ports.listenHost = value;
        else if (name == "--ssh-port") ports.ssh = std::stoi(value);
        else if (name == "--agent-port") ports.agent = std::stoi(value);
        else if (name == "--media-port") ports.media = std::stoi(value);
        else if (name == "--media-http-port") ports.mediaHTTP = std::stoi(value);
        else if (name == "--input-port") ports.input = std::stoi(value);
    }
    return ports;
}

boost::asio::awaitable<void> launch(std::shared_ptr<AmbervaleRuntime> runtime,
                                    std::shared_ptr<std::promise<void>> launched) {
    co_await runtime->launch();
    launched->set_value();
}

boost::asio::awaitable<void> enableAndCopy(std::shared_ptr<AmbervaleRuntime> runtime) {
    co_await runtime->enableRemoteAccess();
    runtime->copyRemoteConnectionInfo();
}

boost::asio::awaitable<void> stop(std::shared_ptr<AmbervaleRuntime> runtime, std::shared_ptr<std::promise<void>> done) {
    co_await runtime->stopAccepting();
    runtime->prepareForExit();
    done->set_value();
}

void waitForSignals(boost::asio::signal_set& signals, std::shared_ptr<AmbervaleRuntime> runtime, MainActor& actor,
                    std::shared_ptr<std::promise<void>> done) {
    signals.async_wait([&signals, runtime, &actor, done](const boost::system::error_code& error, int number) {
        if (error) return;
        if (number != SIGUSR1) {
            actor.spawn([runtime, done] { return stop(runtime, done); });
            return;
        }
        actor.spawn([runtime] { return enableAndCopy(runtime); });
        waitForSignals(signals, runtime, actor, done);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const Ports ports = parse(argc, argv);
    MainActor actor;
    actor.start();
    auto environment = AmbervaleRuntimeEnvironment::standard(actor, ports.listenHost);
    environment.runLaunchTask = false;
    environment.upnp = std::make_shared<test::FakeUPnPPortMapper>();
    environment.pasteboard = std::make_shared<AnnouncingPasteboard>(environment.pasteboard);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto launched = std::make_shared<std::promise<void>>();
    auto launchEnded = launched->get_future();
    std::shared_ptr<AmbervaleRuntime> runtime;
    std::vector<Subscription> subscriptions;
    boost::asio::signal_set signals(actor.context(), SIGINT, SIGTERM, SIGUSR1);
    actor.call([&] {
        runtime = AmbervaleRuntime::make(std::move(environment));
        runtime->sshPort.set(ports.ssh);
        runtime->agentPort.set(ports.agent);
        runtime->mediaPort.set(ports.media);
        runtime->mediaHTTPPort.set(ports.mediaHTTP);
        runtime->inputPort.set(ports.input);
        runtime->autoStartAccepting.set(true);
        AmbervaleRuntime* host = runtime.get();
        subscriptions.push_back(runtime->isRunning.subscribe([host, printed = false](bool running) mutable {
            if (!running || printed) return;
            printed = true;
            say("Accepting clients (pid " + std::to_string(::getpid()) + ")");
            say("  Pairing PIN:     " + host->pairingPIN.value());
        }));
        waitForSignals(signals, runtime, actor, done);
        actor.spawn([runtime, launched] { return launch(runtime, launched); });
    });
    finished.wait();
    // A stop ends whatever the launch still waits for; the runtime goes once it is done.
    launchEnded.wait();
    actor.call([&] {
        boost::system::error_code ignored;
        signals.cancel(ignored);
        subscriptions.clear();
        runtime.reset();
    });
    actor.stop();
    return 0;
}
