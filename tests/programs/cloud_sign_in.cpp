// The browser sign-in as the host runs it, for the end-to-end test: the
// host's secret store (Secret Service or its 0600 file) under the token
// store, the real cloud client (trusting the test CA), xdg-open from PATH and
// the single-instance forwarder in $XDG_RUNTIME_DIR.
//
//   cloud_sign_in --base URL --ca FILE             commands on standard input
//   cloud_sign_in --base URL --ca FILE --sign-in   one attempt, then exit
//   cloud_sign_in --base URL --ca FILE --status    the stored session
//
// Commands, one a line: "start" (a new attempt), "cancel", "quit". What
// happens is printed one line at a time: "ready", "attempt N done",
// "attempt N error: <message>", "attempt N ended", "open-url taken=<bool>",
// "log [<category>] <message>" and the sign-in's own "[velto-oauth]" lines.

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MacAmbervaleKit/cloud/CloudMacBrowserOAuth.hpp"
#include "MacAmbervaleKit/cloud/MacCloudTokenStore.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "platform/LinuxSecretStore.hpp"
#include "platform/SingleInstanceURLForwarder.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"

namespace {

using namespace velto;

std::mutex outputLock;

void say(const std::string& line) {
    std::lock_guard lock(outputLock);
    std::cout << line << std::endl;
}

void logLine(std::string message, std::string category) {
    AmbervaleFileLogger::logLine(message, category);
    say("log [" + category + "] " + message);
}

std::string option(const std::vector<std::string>& arguments, const std::string& name) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == name) return arguments[i + 1];
    }
    return "";
}

bool flag(const std::vector<std::string>& arguments, const std::string& name) {
    for (const auto& argument : arguments) {
        if (argument == name) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    MainActor actor;
    actor.start();

    auto secrets = std::make_shared<LinuxSecretStore>(logLine);
    auto store = std::make_shared<MacCloudTokenStore>(secrets, logLine);
    VeltoCloudClient::Options options;
    const std::string base = option(arguments, "--base");
    options.readBaseURL = [base] { return std::optional<std::string>(base); };
    options.writeBaseURL = [](const std::string&) {};
    options.postToMainActor = [&actor](std::function<void()> work) { actor.post(std::move(work)); };
    options.caFile = option(arguments, "--ca");
    auto client = VeltoCloudClient::make(std::move(options));
    client->setTokenStore(store);
    store->preloadAll();

    if (flag(arguments, "--status")) {
        say("store=" + secrets->description());
        say(client->isSignedIn() ? "signed-in email=" + client->email().value_or("-") : std::string("signed-out"));
        actor.stop();
        return 0;
    }

    auto milestones = CloudMacBrowserOAuth::logMilestonesToHostLog();
    auto oauth = CloudMacBrowserOAuth::make({.mainActor = &actor,
                                             .client = client,
                                             .processRunner = &ProcessRunner::shared(),
                                             .clock = &SystemClock::shared(),
                                             .standardOutput = say,
                                             .log = logLine});
    auto forwarder = SingleInstanceURLForwarder::listen(*SingleInstanceURLForwarder::defaultFolder(),
                                                        [&actor, oauth](std::string url) {
                                                            actor.post([oauth, url = std::move(url)] {
                                                                const bool taken = oauth->handleOpenURL(url);
                                                                say(std::string("open-url taken=") + (taken ? "true" : "false"));
                                                            });
                                                        },
                                                        logLine);
    if (!forwarder) {
        say("another host listens");
        return 1;
    }

    std::promise<void> oneAttempt;
    int attempts = 0;
    auto start = [&] {
        const int attempt = ++attempts;
        actor.spawn([oauth, attempt, &oneAttempt]() -> boost::asio::awaitable<void> {
            const std::string name = "attempt " + std::to_string(attempt);
            auto signIn = oauth->start([name] { say(name + " done"); },
                                       [name](const std::string& message) { say(name + " error: " + message); });
            co_await std::move(signIn);
            say(name + " ended");
            if (attempt == 1) oneAttempt.set_value();
        });
    };
    say("ready");
    if (flag(arguments, "--sign-in")) {
        start();
        oneAttempt.get_future().wait();
    } else {
        for (std::string line; std::getline(std::cin, line) && line != "quit";) {
            if (line == "start") start();
            if (line == "cancel") actor.post([oauth] { oauth->cancel(); });
        }
    }
    forwarder.reset();
    actor.call([&] { oauth.reset(); });
    actor.stop();
    AmbervaleFileLogger::logLineSync("cloud_sign_in ends", "test");
    return 0;
}
