#include "app/HeadlessHost.hpp"

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/signal_set.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "MacAmbervaleKit/cloud/CloudMacBrowserOAuth.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/HostStop.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "platform/SingleInstanceURLForwarder.hpp"
#include "protocol/wire/AmbervaleBonjour.hpp"

namespace velto {
namespace {

int portValue(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 0 || value > 65535) {
        throw std::invalid_argument(option + " needs a port number from 0 to 65535, not \"" + text + "\"");
    }
    return value;
}

// A URL names its scheme first ("veltomac:"); a stray word or number is
// refused as an option instead.
bool isURL(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

void say(const std::string& line) { std::cout << line << std::endl; }

// The owner reads these once, at the first start.
void printAccepting(AmbervaleRuntime& runtime) {
    say("Accepting clients (pid " + std::to_string(::getpid()) + ")");
    say("  SSH port:        " + std::to_string(runtime.sshPort.value()) + " (user " + AmbervaleBonjour::sshUser + ")");
    say("  Agent port:      " + std::to_string(runtime.agentPort.value()));
    say("  Media port:      " + std::to_string(runtime.mediaPort.value()));
    say("  Media HTTP port: " + std::to_string(runtime.mediaHTTPPort.value()));
    say("  Input port:      " + std::to_string(runtime.inputPort.value()));
    say("  Pairing PIN:     " + runtime.pairingPIN.value());
}

// Ends the run once: the first of a signal and a start given up on decides
// the exit status. Lives on the main actor.
class Ending {
public:
    void end(int status) {
        if (ended_) return;
        ended_ = true;
        result_.set_value(status);
    }
    bool ended() const { return ended_; }
    std::future<int> future() { return result_.get_future(); }

private:
    bool ended_ = false;
    std::promise<int> result_;
};

// The listeners bind the address as it is, without a name lookup: a name
// would fail at every bind and the host would try again for ever, saying so
// only in its log.
const std::string& addressValue(const std::string& option, const std::string& text) {
    unsigned char address[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, text.c_str(), address) != 1 && ::inet_pton(AF_INET6, text.c_str(), address) != 1) {
        throw std::invalid_argument(option + " needs a numeric IPv4 or IPv6 address, not \"" + text + "\"");
    }
    return text;
}

void logLine(std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); }

// Takes the URLs later launches hand over; none when this user has no
// runtime folder or another host already listens there.
std::unique_ptr<SingleInstanceURLForwarder> listenForURLs(SingleInstanceURLForwarder::Handler handler) {
    const auto folder = SingleInstanceURLForwarder::defaultFolder();
    if (!folder) {
        logLine("no XDG_RUNTIME_DIR: URLs opened by other launches cannot reach this host", "app");
        return nullptr;
    }
    try {
        auto forwarder = SingleInstanceURLForwarder::listen(*folder, std::move(handler), logLine);
        if (!forwarder) logLine("another host already takes opened URLs in " + folder->string(), "app");
        return forwarder;
    } catch (const std::exception& error) {
        logLine(std::string("URL forwarder not started: ") + error.what(), "app");
        return nullptr;
    }
}

}  // namespace

HeadlessHost::Options HeadlessHost::parse(const std::vector<std::string>& arguments) {
    Options options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--headless") continue;
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) throw std::invalid_argument(option + " needs a value");
            return arguments[++i];
        };
        if (option == "--listen-host") {
            options.listenHost = addressValue(option, value());
        } else if (option == "--ssh-port") {
            options.sshPort = portValue(option, value());
        } else if (option == "--agent-port") {
            options.agentPort = portValue(option, value());
        } else if (option == "--media-port") {
            options.mediaPort = portValue(option, value());
        } else if (option == "--media-http-port") {
            options.mediaHTTPPort = portValue(option, value());
        } else if (option == "--input-port") {
            options.inputPort = portValue(option, value());
        } else if (!isURL(option)) {
            throw std::invalid_argument("unknown option " + option);
        } else if (options.openURL) {
            throw std::invalid_argument("only one URL can be opened");
        } else {
            options.openURL = option;
        }
    }
    return options;
}

int HeadlessHost::run(const Options& options) {
    MainActor actor;
    actor.start();
    auto ending = std::make_shared<Ending>();
    auto finished = ending->future();
    auto launched = std::make_shared<std::promise<void>>();
    auto launchEnded = launched->get_future();

    // Caught from here on, while the runtime is still being made: asio keeps
    // a signal that comes before the wait below for that wait, where the
    // signal's default would end the host unstopped.
    boost::asio::signal_set signals(actor.context(), SIGINT, SIGTERM);
    auto environment = AmbervaleRuntimeEnvironment::standard(actor, options.listenHost);
    auto oauth = CloudMacBrowserOAuth::make({.mainActor = &actor,
                                             .client = environment.cloud,
                                             .processRunner = environment.processRunner,
                                             .clock = environment.clock,
                                             .log = logLine});
    // A URL is only ever matched as the sign-in's callback; the rest is dropped.
    auto forwarder = listenForURLs([&actor, oauth](std::string url) {
        actor.post([oauth, url = std::move(url)] { oauth->handleOpenURL(url); });
    });
    if (options.openURL) actor.post([oauth, url = *options.openURL] { oauth->handleOpenURL(url); });
    // The launch runs below, once the ports are set.
    environment.runLaunchTask = false;
    // Filled once the runtime exists; the runtime calls it on the main actor.
    auto quitSlot = std::make_shared<std::function<void()>>();
    environment.terminate = [quitSlot] {
        if (*quitSlot) (*quitSlot)();
    };
    std::shared_ptr<AmbervaleRuntime> runtime;
    std::vector<Subscription> subscriptions;

    actor.call([&] {
        runtime = AmbervaleRuntime::make(std::move(environment));
        if (options.sshPort) runtime->sshPort.set(*options.sshPort);
        if (options.agentPort) runtime->agentPort.set(*options.agentPort);
        if (options.mediaPort) runtime->mediaPort.set(*options.mediaPort);
        if (options.mediaHTTPPort) runtime->mediaHTTPPort.set(*options.mediaHTTPPort);
        if (options.inputPort) runtime->inputPort.set(*options.inputPort);
        // No one can press Start; not stored, so the setting stays as it was.
        runtime->autoStartAccepting.set(true);

        AmbervaleRuntime* host = runtime.get();
        subscriptions.push_back(runtime->isRunning.subscribe([host, printed = false](bool running) mutable {
            if (!running || printed) return;
            printed = true;
            printAccepting(*host);
        }));
        subscriptions.push_back(runtime->portConflictPrompt.subscribe([host, &actor](const auto& prompt) {
            if (!prompt) return;
            std::cerr << prompt->message() << "\nNo one can answer here: cancelled." << std::endl;
            actor.post([host] { host->resolvePortConflict(false); });
        }));

        // A signal and the runtime's own quit (relaunch, update) end alike.
        auto quit = [weak = std::weak_ptr<AmbervaleRuntime>(runtime), ending, &actor] {
            auto runtime = weak.lock();
            if (!runtime || ending->ended()) return;
            actor.spawn([runtime, ending]() -> boost::asio::awaitable<void> {
                co_await runtime->stopAccepting();
                runtime->prepareForExit();
                ending->end(0);
            });
        };
        *quitSlot = quit;
        signals.async_wait([quit](const boost::system::error_code& error, int) {
            if (!error) quit();
        });
        actor.spawn([runtime, ending, launched]() -> boost::asio::awaitable<void> {
            co_await runtime->launch();
            launched->set_value();
            if (ending->ended() || runtime->isRunning.value() || runtime->wantAccepting()) co_return;
            // The start was given up (a port the owner would have to free):
            // nothing will start it again.
            std::cerr << "Not accepting: " << runtime->lastError.value().value_or(runtime->statusText.value())
                      << std::endl;
            runtime->prepareForExit();
            ending->end(1);
        });
    });

    const int status = finished.get();
    forwarder.reset();
    // A stop ends whatever the launch still waits for (a recovery pause, a
    // prompt); the runtime is released on the main actor once it is done.
    // A launch held by blocked work is left with it.
    const auto stopBound = std::chrono::steady_clock::now() + HostStop::blockedWorkBound;
    const bool launchOver = launchEnded.wait_until(stopBound) == std::future_status::ready;
    actor.call([&] {
        boost::system::error_code ignored;
        signals.cancel(ignored);
        subscriptions.clear();
        runtime.reset();
    });
    actor.stop();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stopBound - std::chrono::steady_clock::now());
    BlockingWork::JobsUnderWay alsoLeft;
    if (!launchOver) alsoLeft["the host's launch"] = 1;
    HostStop::endOrAbandon(status, std::max(left, std::chrono::milliseconds(0)), std::move(alsoLeft));
    return status;
}

}  // namespace velto
