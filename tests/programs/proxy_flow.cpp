// The host's side of the system proxy, one step at a time, for the
// end-to-end tests: the helper client over the real socket, and whole
// synchronisation runs (the flow, the real cloud client, git and the editor
// settings under $HOME and $XDG_CONFIG_HOME) against the stand-in cloud.
//
//   proxy_flow <bundle> availability | register | currency | reload-daemon
//   proxy_flow <bundle> call status | reload | clearPAC
//   proxy_flow <bundle> call setPAC <url>
//   proxy_flow <bundle> call setHTTP <host> <port> [bypass entry ...]
//   proxy_flow <bundle> sync <base URL> <CA file> <access> <refresh> <device id> [runs]
//   proxy_flow environment <profile JSON>
//
// Each step prints one JSON line. A sync run prints its state and reports
// it, as the runtime does; a reload inside it prints {"reloading": bool}
// and runs the inner synchronisation (also printed and reported).

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/proxy/AmbervaleProxyHelper.hpp"
#include "MacAmbervaleKit/proxy/AmbervaleUserProxy.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperApprovalFlow.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperAvailability.hpp"
#include "platform/AppFolders.hpp"
#include "platform/JSONFileUserDefaults.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/cloud/MemoryCloudTokenStore.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"

namespace {

using namespace velto;
using Args = std::vector<std::string>;

std::mutex outputLock;

void print(const Json& line) {
    std::lock_guard lock(outputLock);
    std::cout << line.dump() << std::endl;
}

// Notifications as lines, so the test sees each prompt the owner would.
class PrintedNotifications final : public IUserNotifications {
public:
    bool requestAuthorization() override { return true; }
    void post(const UserNotification& n, Completion completion) override {
        print({{"notification", {{"identifier", n.identifier}, {"title", n.title}, {"body", n.body}}}});
        if (completion) completion(std::nullopt);
    }
};

Json replyJSON(const std::optional<ProxyHelperReply>& reply) {
    return reply ? Json::parse(reply->encode()) : Json(nullptr);
}

int helperCall(AmbervaleProxyHelper& helper, const Args& a) {
    constexpr double timeout = 30;
    std::optional<ProxyHelperReply> reply;
    const std::string call = a.at(0);
    if (call == "status") reply = helper.status(timeout);
    else if (call == "reload") reply = helper.reload(timeout);
    else if (call == "clearPAC") reply = helper.clearPAC(timeout);
    else if (call == "setPAC") reply = helper.setPAC(a.at(1), timeout);
    else if (call == "setHTTP")
        reply = helper.setHTTP(a.at(1), std::stoll(a.at(2)), Args(a.begin() + 3, a.end()), timeout);
    else return 2;
    print({{"call", call}, {"reply", replyJSON(reply)}});
    return 0;
}

int helperStep(AmbervaleProxyHelper& helper, const std::string& step, const Args& rest) {
    using Kind = AmbervaleProxyHelper::Currency::Kind;
    if (step == "availability") {
        print({{"availability", ProxyHelperAvailability::description(helper.availability())}});
    } else if (step == "register") {
        const auto outcome = helper.register_();
        print({{"availability", ProxyHelperAvailability::description(outcome.availability)},
               {"error", outcome.error ? Json(*outcome.error) : Json(nullptr)}});
    } else if (step == "currency") {
        const auto currency = helper.currency(5);
        const char* kind = currency.kind == Kind::current ? "current" : currency.kind == Kind::stale ? "stale" : "unavailable";
        print({{"currency", kind}, {"version", currency.version ? Json(*currency.version) : Json(nullptr)}});
    } else if (step == "reload-daemon") {
        const auto outcome = helper.reloadDaemon();
        print({{"availability", ProxyHelperAvailability::description(outcome.availability)},
               {"error", outcome.error ? Json(*outcome.error) : Json(nullptr)}});
    } else if (step == "call" && !rest.empty()) {
        return helperCall(helper, rest);
    } else {
        return 2;
    }
    return 0;
}

// One synchronisation run the way the runtime does it: the flow, then the
// state printed and reported (a failed report is dropped).
struct Sync {
    std::shared_ptr<ProxyHelperApprovalFlow> flow;
    std::shared_ptr<VeltoCloudClient> cloud;
    ProxyHelperApprovalMemory memory;
    std::string device;

    boost::asio::awaitable<void> run() {
        auto outcome = co_await flow->syncProfile(device, *cloud, memory);
        const auto& status = outcome.evaluation.status;
        print({{"state", outcome.state.toJSON()},
               {"level", ProxyHelperApprovalStatus::levelName(status.level)},
               {"prompt", outcome.evaluation.prompt ? Json(outcome.evaluation.prompt->affirmative) : Json(nullptr)}});
        try {
            co_await cloud->reportProxyState(device, outcome.state);
        } catch (const std::exception&) {
        }
    }
};

std::shared_ptr<VeltoCloudClient> signedInClient(MainActor& actor, const Args& a) {
    VeltoCloudClient::Options options;
    const std::string base = a.at(0);
    options.readBaseURL = [base] { return std::optional<std::string>(base); };
    options.writeBaseURL = [](const std::string&) {};
    options.postToMainActor = [&actor](std::function<void()> work) { actor.post(std::move(work)); };
    options.caFile = a.at(1);
    auto client = VeltoCloudClient::make(std::move(options));
    client->setTokenStore(std::make_shared<MemoryCloudTokenStore>());
    client->saveSession(CloudTokens{a.at(2), a.at(3), 3600, "Bearer"}, "owner@example.org");
    return client;
}

int syncRuns(const std::filesystem::path& bundle, const Args& a) {
    MainActor actor;
    actor.start();
    auto notifications = std::make_shared<PrintedNotifications>();
    auto helper = std::make_shared<AmbervaleProxyHelper>(AmbervaleProxyHelper::Locations::standard(bundle), notifications);
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    auto user = std::make_shared<AmbervaleUserProxy>(
        configHome && *configHome ? std::filesystem::path(configHome) : AppFolders::homeFolder() / ".config",
        ProcessRunner::shared());
    Sync sync{std::make_shared<ProxyHelperApprovalFlow>(helper, bundle, notifications, user), signedInClient(actor, a),
              {}, a.at(4)};
    sync.memory.defaults = std::make_shared<JSONFileUserDefaults>();
    sync.flow->setReloadObserver(IProxyHelperApproval::ReloadObserver{
        [](bool running) { print({{"reloading", running}}); },
        [&sync] { return sync.run(); },
    });
    const int runs = a.size() > 5 ? std::stoi(a.at(5)) : 1;
    for (int i = 0; i < runs; ++i) actor.submit(sync.run()).get();
    actor.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Args arguments(argv + 1, argv + argc);
    try {
        if (arguments.size() == 2 && arguments[0] == "environment") {
            const auto profile = ProxyProfile::fromJSON(Json::parse(arguments[1]));
            print(Json(AmbervaleUserProxy::environment(profile)));
            return 0;
        }
        if (arguments.size() < 2) return 2;
        const std::filesystem::path bundle = arguments[0];
        const Args rest(arguments.begin() + 2, arguments.end());
        if (arguments[1] == "sync") return syncRuns(bundle, rest);
        AmbervaleProxyHelper helper(AmbervaleProxyHelper::Locations::standard(bundle), std::make_shared<PrintedNotifications>());
        return helperStep(helper, arguments[1], rest);
    } catch (const std::exception& error) {
        std::cerr << "proxy_flow: " << error.what() << "\n";
        return 1;
    }
}
