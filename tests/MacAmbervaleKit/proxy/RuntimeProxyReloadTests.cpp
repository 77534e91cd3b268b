// The runtime's side of a helper reload: it is published while it runs, and
// it ends with a new synchronisation for this device, which publishes its
// state before the reload is over.

#include <gtest/gtest.h>

#include "support/RuntimeTestFixture.hpp"

namespace velto {
namespace {

// A proxy flow whose version check always finds a stale helper and reloads
// it through the runtime's observer; it records the runs it is asked for.
class ReloadingFlow final : public IProxyHelperApproval {
public:
    boost::asio::awaitable<Evaluation> evaluate(bool, ProxyHelperApprovalMemory&) override { co_return Evaluation{}; }
    boost::asio::awaitable<void> checkProtocol(ProxyHelperApprovalMemory&) override {
        observer.reloading(true);
        co_await observer.resync();
        observer.reloading(false);
    }
    boost::asio::awaitable<SyncOutcome> syncProfile(std::string deviceId, IVeltoCloudClient&,
                                                    ProxyHelperApprovalMemory&) override {
        synced.push_back(deviceId);
        SyncOutcome outcome;
        outcome.state.deviceId = deviceId;
        outcome.state.systemProxy = "cleared";
        co_return outcome;
    }
    boost::asio::awaitable<Evaluation> currentStatus(bool, ProxyHelperApprovalMemory&) override {
        co_return Evaluation{};
    }
    boost::asio::awaitable<Evaluation> reloadHelper(std::string, ProxyHelperApprovalMemory& memory) override {
        co_await checkProtocol(memory);
        co_return Evaluation{};
    }
    void setReloadObserver(ReloadObserver given) override { observer = std::move(given); }

    ReloadObserver observer;
    std::vector<std::string> synced;
};

class RuntimeProxyReload : public test::RuntimeTest {
protected:
    AmbervaleRuntime& makeWith(std::shared_ptr<ReloadingFlow> flow) {
        runtime = actor.call([&] {
            auto env = environment();
            env.proxyHelper = flow;
            return AmbervaleRuntime::make(env);
        });
        return *runtime;
    }
};

TEST_F(RuntimeProxyReload, AReloadIsPublishedAndSynchronisesTheKnownDeviceAgain) {
    auto flow = std::make_shared<ReloadingFlow>();
    makeWith(flow);
    std::vector<std::string> seen;
    Subscription watch = onActor([&](AmbervaleRuntime& r) {
        r.cloudDeviceId.set("dev-7");
        return r.proxyHelperReloading.subscribe([&, &r = r](bool running) {
            const auto state = r.proxyState.value();
            seen.push_back(std::string(running ? "reloading" : "reloaded") + " state=" +
                           (state ? state->deviceId : "-"));
        });
    });
    run([](AmbervaleRuntime& r) { return r.checkProxyHelperProtocol(); });
    onActor([&](AmbervaleRuntime&) { watch.cancel(); });

    EXPECT_EQ(flow->synced, std::vector<std::string>{"dev-7"});
    // The inner run's state is out before the reload ends.
    EXPECT_EQ(seen, (std::vector<std::string>{"reloading state=-", "reloaded state=dev-7"}));
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.proxyHelperReloading.value(); }));
}

TEST_F(RuntimeProxyReload, WithoutADeviceTheReloadSynchronisesNothing) {
    auto flow = std::make_shared<ReloadingFlow>();
    makeWith(flow);
    std::vector<bool> seen;
    Subscription watch = onActor([&](AmbervaleRuntime& r) {
        return r.proxyHelperReloading.subscribe([&](bool running) { seen.push_back(running); });
    });
    run([](AmbervaleRuntime& r) { return r.checkProxyHelperProtocol(); });
    onActor([&](AmbervaleRuntime&) { watch.cancel(); });

    EXPECT_TRUE(flow->synced.empty());
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velto
