// The window's proxy helper actions: reading the status again, reloading
// the helper and going to approve it.

#include "support/FakeProxyHelperApproval.hpp"
#include "support/RuntimeTestFixture.hpp"

namespace velto::test {
namespace {

using Level = ProxyHelperApprovalStatus::Level;

ProxyHelperApprovalStatus statusAt(Level level, std::optional<std::string> registrationError = std::nullopt) {
    ProxyHelperApprovalStatus status;
    status.level = level;
    status.registrationError = std::move(registrationError);
    return status;
}

class RuntimeProxyHelperTest : public RuntimeTest {
protected:
    AmbervaleRuntime& makeWithHelper() {
        runtime = actor.call([&] {
            auto env = environment();
            env.proxyHelper = helper;
            return AmbervaleRuntime::make(std::move(env));
        });
        return *runtime;
    }

    std::shared_ptr<FakeProxyHelperApproval> helper = std::make_shared<FakeProxyHelperApproval>();
};

TEST_F(RuntimeProxyHelperTest, StatusKeepsThePublishedActiveProfileFlagUnlessOneIsGiven) {
    makeWithHelper();
    helper->status = statusAt(Level::awaitingApproval);
    onActor([](AmbervaleRuntime& r) {
        auto published = r.proxyHelperStatus.value();
        published.hasActiveProfile = true;
        r.proxyHelperStatus.set(published);
        return 0;
    });
    run([](AmbervaleRuntime& r) -> boost::asio::awaitable<void> { co_await r.proxyHelperApprovalStatus(); });
    run([](AmbervaleRuntime& r) -> boost::asio::awaitable<void> { co_await r.proxyHelperApprovalStatus(false); });
    EXPECT_EQ(helper->statusReads, (std::vector<bool>{true, false}));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.proxyHelperStatus.value().level; }), Level::awaitingApproval);
}

TEST_F(RuntimeProxyHelperTest, AReadyHelperAnswersTheOpenQuestion) {
    makeWithHelper();
    onActor([](AmbervaleRuntime& r) {
        r.proxyHelperPrompt.set(ProxyHelperApprovalPrompt{"p1", false});
        return 0;
    });
    // Not ready yet: the question stays.
    helper->status = statusAt(Level::notRegistered);
    run([](AmbervaleRuntime& r) -> boost::asio::awaitable<void> { co_await r.proxyHelperApprovalStatus(); });
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.proxyHelperPrompt.value().has_value(); }));

    helper->status = statusAt(Level::ready);
    run([](AmbervaleRuntime& r) -> boost::asio::awaitable<void> { co_await r.proxyHelperApprovalStatus(); });
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.proxyHelperPrompt.value().has_value(); }));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.proxyHelperStatus.value().level; }), Level::ready);
}

TEST_F(RuntimeProxyHelperTest, AReloadPublishesItsRegistrationErrorAndIsNeverRunTwiceAtOnce) {
    makeWithHelper();
    helper->statusAfterReload = statusAt(Level::notRegistered, "Operation not permitted");
    std::vector<bool> reloadingSeen;
    helper->duringReload = [&]() -> boost::asio::awaitable<void> {
        reloadingSeen.push_back(runtime->proxyHelperReloading.value());
        // A second press while the first reload runs does nothing.
        co_await runtime->reloadProxyHelper("ui");
    };
    run([](AmbervaleRuntime& r) -> boost::asio::awaitable<void> { co_await r.reloadProxyHelper("ui"); });

    EXPECT_EQ(helper->reloadReasons, (std::vector<std::string>{"ui"}));
    EXPECT_EQ(reloadingSeen, (std::vector<bool>{true}));
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.proxyHelperReloading.value(); }));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.proxyHelperRegistrationError.value(); }),
              std::optional<std::string>("Operation not permitted"));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.proxyHelperStatus.value().level; }), Level::notRegistered);
    // No device yet: nothing to apply again.
    EXPECT_TRUE(helper->syncedDevices.empty());
}

TEST_F(RuntimeProxyHelperTest, AReloadAppliesTheProfileAgainForAKnownDevice) {
    makeWithHelper();
    helper->prompt = ProxyHelperApprovalPrompt{"p2", true};
    onActor([](AmbervaleRuntime& r) {
        r.cloudDeviceId.set("device-7");
        return 0;
    });
    run([](AmbervaleRuntime& r) -> boost::asio::awaitable<void> { co_await r.reloadProxyHelper("ui"); });
    EXPECT_EQ(helper->syncedDevices, (std::vector<std::string>{"device-7"}));
    EXPECT_EQ(onActor([](AmbervaleRuntime& r) { return r.proxyHelperPrompt.value(); }),
              std::optional<ProxyHelperApprovalPrompt>(ProxyHelperApprovalPrompt{"p2", true}));
    EXPECT_TRUE(onActor([](AmbervaleRuntime& r) { return r.proxyState.value().has_value(); }));
}

TEST_F(RuntimeProxyHelperTest, OpeningTheApprovalSettingsClearsTheQuestion) {
    makeWithHelper();
    onActor([](AmbervaleRuntime& r) {
        r.proxyHelperPrompt.set(ProxyHelperApprovalPrompt{"p3", false});
        r.openProxyHelperApprovalSettings();
        return 0;
    });
    EXPECT_EQ(helper->settingsOpened, 1);
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.proxyHelperPrompt.value().has_value(); }));
}

TEST_F(RuntimeProxyHelperTest, NotNowStoresTheDismissalAndClearsTheQuestion) {
    makeWithHelper();
    onActor([](AmbervaleRuntime& r) {
        r.proxyHelperPrompt.set(ProxyHelperApprovalPrompt{"p4", false});
        r.dismissProxyHelperPrompt();
        return 0;
    });
    EXPECT_EQ(helper->dismissals, 1);
    EXPECT_EQ(helper->settingsOpened, 0);
    EXPECT_FALSE(onActor([](AmbervaleRuntime& r) { return r.proxyHelperPrompt.value().has_value(); }));
    // Kept in the runtime's own defaults, so the next launch reads it.
    EXPECT_EQ(defaults->boolean(ProxyHelperApprovalMemory::dismissedKey), std::optional<bool>(true));
}

}  // namespace
}  // namespace velto::test
