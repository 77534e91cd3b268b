#include <gtest/gtest.h>

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "TabTestFixture.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"
#include "app/ui/NetworkTab.hpp"
#include "app/ui/PortField.hpp"
#include "app/ui/SymbolLabel.hpp"
#include "support/FakePasteboard.hpp"
#include "support/FakeProxyHelperApproval.hpp"

namespace velto::test {
namespace {

using Level = ProxyHelperApprovalStatus::Level;
using Known = ProxyHelperApprovalStatus::Known;

class NetworkTabTests : public TabTest {
protected:
    void open(AmbervaleTab first = AmbervaleTab::network) {
        openAt(first, [this](AmbervaleRuntimeEnvironment& env) {
            env.pasteboard = pasteboard;
            env.proxyHelper = helper;
        });
    }
    // The fake's records live on the actor.
    template <class F>
    auto helperRecord(F f) {
        return actor.call([&] { return f(*helper); });
    }

    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeProxyHelperApproval> helper = std::make_shared<FakeProxyHelperApproval>();
};

TEST_F(NetworkTabTests, WithoutAddressesTheTextSaysWhatToDo) {
    interfaces.clear();
    open();
    ASSERT_TRUE(waitFor([&] { return shown("network.noAddresses"); }));
    EXPECT_EQ(label("network.noAddresses"), "Start Accepting to publish this computer's addresses.");
    EXPECT_FALSE(shown("network.shortestPathLine"));
    const std::string seenAt = onActor([](AmbervaleRuntime& r) { return r.directAddressesSeenAt.value(); });
    EXPECT_EQ(label("network.lastReadLine").toStdString(),
              "Sorted by path length. The list is also published to the directory on every heartbeat, so clients "
              "can offer these before the relay. Last read " +
                  seenAt + ".");

    onActorDo([](AmbervaleRuntime& r) { r.isRunning.set(true); });
    ASSERT_TRUE(waitFor([&] {
        return label("network.noAddresses") == "No reachable address yet. Check the network and tap Refresh.";
    }));
}

TEST_F(NetworkTabTests, EachAddressShowsItsKindHostPortsAndPathAndCopiesItsDetails) {
    open();
    onActorDo([](AmbervaleRuntime& r) {
        r.remotePublicIP.set("203.0.113.9");
        r.refreshDirectAddresses();
    });
    ASSERT_TRUE(waitFor([&] { return exists("network.address.1"); }));

    EXPECT_EQ(label("network.address.0.badge"), "LAN");
    EXPECT_EQ(label("network.address.0.host"), "192.168.1.20");
    EXPECT_EQ(label("network.address.0.ports"), "SSH 2222 \u00B7 agent 27821 \u00B7 media 27822");
    EXPECT_EQ(label("network.address.0.explanation"), "eth0 \u2014 Same network \u2014 shortest path, no tunnel, no NAT");
    EXPECT_EQ(find<SymbolLabel>("network.address.0.shortest")->text(), "Shortest");
    // The public address has no interface: the explanation stands alone, and
    // only the preferred row is marked.
    EXPECT_EQ(label("network.address.1.badge"), "Public");
    EXPECT_EQ(label("network.address.1.explanation"), "Routed from the internet (UPnP / public address)");
    EXPECT_FALSE(exists("network.address.1.shortest"));
    EXPECT_EQ(label("network.shortestPathLine"),
              "Shortest path: LAN \u00B7 192.168.1.20. Clients try LAN, then Tailscale, then Public, and use the "
              "cloud relay only if none answers.");

    auto* copy = find<QPushButton>("network.address.0.copy");
    EXPECT_EQ(copy->toolTip(), "Copy host + SSH/agent/media ports");
    copy->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "Host: 192.168.1.20\nSSH: 2222\nAgent: 27821\nMedia: 27822");
}

TEST_F(NetworkTabTests, OpeningTheTabAndRefreshReadTheAddressesAgain) {
    open(AmbervaleTab::connection);
    onActorDo([this](AmbervaleRuntime&) {
        interfaces.push_back({"wlan0", "10.0.0.7", AmbervaleInterfaceAddress::Family::ipv4, true, false});
    });
    windowState.setSelectedTab(AmbervaleTab::network);
    ASSERT_TRUE(waitFor([&] { return exists("network.address.1.host"); }));
    EXPECT_EQ(label("network.address.1.host"), "10.0.0.7");

    onActorDo([this](AmbervaleRuntime&) { interfaces.pop_back(); });
    find<QPushButton>("network.refreshAddresses")->click();
    ASSERT_TRUE(waitFor([&] { return !exists("network.address.1"); }));
}

TEST_F(NetworkTabTests, APortFieldTakesAPortAndSpringsBackFromAnythingElse) {
    open();
    const struct {
        const char* field;
        Published<int> AmbervaleRuntime::*port;
        int before;
    } fields[] = {{"network.sshPort", &AmbervaleRuntime::sshPort, 2222},
                  {"network.agentPort", &AmbervaleRuntime::agentPort, 27821},
                  {"network.mediaPort", &AmbervaleRuntime::mediaPort, 27822},
                  {"network.mediaHTTPPort", &AmbervaleRuntime::mediaHTTPPort, 27823}};
    for (const auto& f : fields) {
        auto* field = find<PortField>(f.field);
        auto portNow = [&] { return onActor([&](AmbervaleRuntime& r) { return (r.*f.port).value(); }); };
        EXPECT_EQ(field->text(), QString::number(f.before)) << f.field;
        for (const char* refused : {"70000", "abc", "-1"}) {
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, refused);
            QTest::keyClick(field, Qt::Key_Return);
            EXPECT_EQ(field->text(), QString::number(f.before)) << f.field << " " << refused;
            drainActor();
            EXPECT_EQ(portNow(), f.before) << f.field << " " << refused;
        }
        field->selectAll();
        QTest::keyClicks(field, "40022");
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(waitFor([&] { return portNow() == 40022; })) << f.field;
    }
}

TEST_F(NetworkTabTests, OriginsGoToTheRuntimeAsTypedAndAreStoredNormalised) {
    open();
    auto* origins = find<QLineEdit>("network.origins");
    origins->setFocus();
    origins->selectAll();
    QTest::keyClicks(origins, "https://App.Example.com/, ,http://localhost:3000");
    ASSERT_TRUE(waitFor([&] {
        return onActor([](AmbervaleRuntime& r) { return r.mediaHTTPOrigins.value(); }) ==
               "https://App.Example.com/, ,http://localhost:3000";
    }));
    EXPECT_EQ(AmbervaleMediaHTTPOrigins::allowedOrigins(*defaults),
              (std::vector<std::string>{"https://app.example.com", "http://localhost:3000"}));
    EXPECT_EQ(origins->text(), "https://App.Example.com/, ,http://localhost:3000");
}

TEST_F(NetworkTabTests, ControlsAreDisabledByTheRuntimeState) {
    open();
    const struct {
        bool running, busy, reloading;
        bool portsOn, toggleOn, spinner, reloadOn;
        const char* reloadTitle;
    } cases[] = {
        {false, false, false, true, false, false, true, "Reload helper"},
        {true, false, false, false, true, false, true, "Reload helper"},
        {true, true, false, false, false, true, true, "Reload helper"},
        {false, true, true, true, false, true, false, "Reloading\u2026"},
    };
    for (const auto& c : cases) {
        onActorDo([&](AmbervaleRuntime& r) {
            r.isRunning.set(c.running);
            r.remoteAccessBusy.set(c.busy);
            r.proxyHelperReloading.set(c.reloading);
        });
        ASSERT_TRUE(waitForSnapshot([&](const RuntimeSnapshot& s) {
            return s.isRunning == c.running && s.remoteAccessBusy == c.busy && s.proxyHelperReloading == c.reloading;
        }));
        for (const char* port : {"network.sshPort", "network.agentPort", "network.mediaPort", "network.mediaHTTPPort"})
            EXPECT_EQ(enabled(port), c.portsOn) << port << " running=" << c.running;
        EXPECT_TRUE(enabled("network.origins"));
        EXPECT_EQ(enabled("network.internetAccess"), c.toggleOn) << c.running << c.busy;
        EXPECT_EQ(shown("network.internetAccessSpinner"), c.spinner);
        EXPECT_EQ(enabled("network.reloadHelper"), c.reloadOn);
        EXPECT_EQ(find<QPushButton>("network.reloadHelper")->text(), c.reloadTitle);
    }
}

TEST_F(NetworkTabTests, TheHelperRowsFollowItsStatus) {
    open();
    const struct {
        ProxyHelperApprovalStatus::Availability availability;
        std::optional<std::string> registrationError;
        bool helperInBundle;
        const char* title;
        const char* symbol;
        bool openLoginItems;
    } cases[] = {
        {Known::ready, std::nullopt, true, "System proxy helper: approved", "checkmark.circle.fill", false},
        {Known::requiresApproval, std::nullopt, true, "System proxy helper: waiting for your approval",
         "exclamationmark.triangle", true},
        {Known::notRegistered, std::nullopt, true, "System proxy helper: not registered yet",
         "exclamationmark.triangle", true},
        {Known::notRegistered, "Operation not permitted", true, "System proxy helper: not registered yet",
         "exclamationmark.triangle", false},
        {Known::notFound, std::nullopt, false, "System proxy helper: not in this build", "questionmark.circle",
         false},
        {ProxyHelperApprovalStatus::Unknown{"no answer"}, std::nullopt, true, "System proxy helper: state unreadable",
         "questionmark.circle", false},
    };
    for (const auto& c : cases) {
        const auto status =
            ProxyHelperApprovalStatus::make(c.availability, c.registrationError, false, false, true, c.helperInBundle);
        // The helper answers the same, should anything read it again meanwhile.
        onActorDo([&](AmbervaleRuntime& r) {
            helper->status = status;
            r.proxyHelperStatus.set(status);
            r.proxyHelperRegistrationError.set(c.registrationError);
        });
        ASSERT_TRUE(waitForSnapshot([&](const RuntimeSnapshot& s) {
            return s.proxyHelperStatus == status && s.proxyHelperRegistrationError == c.registrationError;
        })) << c.title;
        auto* value = find<SymbolLabel>("network.helperStatus");
        EXPECT_EQ(value->text(), c.title);
        EXPECT_EQ(value->symbol(), c.symbol) << c.title;
        EXPECT_EQ(label("network.helperDetail").toStdString(), status.detail()) << c.title;
        EXPECT_EQ(shown("network.openLoginItems"), c.openLoginItems) << c.title;
        EXPECT_EQ(shown("network.registrationError"), c.registrationError.has_value()) << c.title;
        if (c.registrationError) {
            EXPECT_EQ(label("network.registrationError").toStdString(), "Registration error: " + *c.registrationError);
        }
    }

    EXPECT_FALSE(shown("network.reportedToAccount"));
    onActorDo([](AmbervaleRuntime& r) {
        DeviceProxyState state;
        state.systemProxy = "applied";
        r.proxyState.set(state);
    });
    ASSERT_TRUE(waitFor([&] { return shown("network.reportedToAccount"); }));
    EXPECT_EQ(label("network.reportedToAccount"), "applied");
}

TEST_F(NetworkTabTests, TheHelperButtonsReachTheHelper) {
    helper->status = ProxyHelperApprovalStatus::make(Known::requiresApproval, std::nullopt, false, false, true, true);
    open();
    onActorDo([&](AmbervaleRuntime& r) { r.proxyHelperStatus.set(helper->status); });
    ASSERT_TRUE(waitFor([&] { return shown("network.openLoginItems"); }));
    // The window reads the status itself when it appears and becomes
    // active: those reads are done before the count is taken.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kPatience));
    drainActor();
    const auto readsBefore = helperRecord([](auto& h) { return h.statusReads.size(); });

    find<QPushButton>("network.openLoginItems")->click();
    find<QPushButton>("network.refreshHelper")->click();
    find<QPushButton>("network.reloadHelper")->click();
    ASSERT_TRUE(waitFor([&] { return helperRecord([](auto& h) { return h.reloadReasons.size(); }) == 1u; }));
    EXPECT_EQ(helperRecord([](auto& h) { return h.settingsOpened; }), 1);
    EXPECT_EQ(helperRecord([](auto& h) { return h.statusReads.size(); }), readsBefore + 1);
    EXPECT_EQ(helperRecord([](auto& h) { return h.reloadReasons.front(); }), "ui");
}

TEST_F(NetworkTabTests, InternetAccessTurnsOnAndOffAndOffersTheAddress) {
    open();
    run([](AmbervaleRuntime& r) -> boost::asio::awaitable<void> { co_await r.startAccepting(); });
    auto* toggle = find<QPushButton>("network.internetAccess");
    ASSERT_TRUE(waitFor([&] { return toggle->isEnabled(); }));
    EXPECT_EQ(toggle->text(), "Enable internet access");
    EXPECT_FALSE(shown("network.publicIP"));
    toggle->click();

    ASSERT_TRUE(waitFor([&] { return toggle->text() == "Disable internet access" && toggle->isEnabled(); }));
    EXPECT_EQ(label("network.publicIP"), "203.0.113.7");
    EXPECT_EQ(label("network.connectHint"), "On the iPad Connect sheet, set Host to 203.0.113.7 (SSH 2222).");
    EXPECT_EQ(label("network.remoteStatus"), "Open \u00B7 203.0.113.7 \u00B7 ports 2222, 27821, 27822");
    EXPECT_FALSE(shown("network.remoteError"));

    find<QPushButton>("network.copyPublicIP")->click();
    ASSERT_TRUE(waitFor([&] { return pasteboard->texts().size() == 1u; }));
    EXPECT_EQ(pasteboard->texts().back(), "203.0.113.7");
    find<QPushButton>("network.copyConnectDetails")->click();
    ASSERT_TRUE(waitFor([&] { return pasteboard->texts().size() == 2u; }));
    EXPECT_EQ(pasteboard->texts().back().rfind("Host: 203.0.113.7\nSSH: 2222\nAgent: 27821\nMedia: 27822\n", 0), 0u);

    // Ctrl+Shift+U is the same button.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kPatience));
    QTest::keyClick(window.get(), Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitFor([&] { return label("network.remoteStatus") == "Internet access off"; }));
    EXPECT_EQ(toggle->text(), "Enable internet access");
    EXPECT_FALSE(shown("network.publicIP"));

    onActorDo([](AmbervaleRuntime& r) { r.remoteAccessError.set("No UPnP router answered"); });
    ASSERT_TRUE(waitFor([&] { return shown("network.remoteError"); }));
    EXPECT_EQ(label("network.remoteError"), "No UPnP router answered");
}

TEST(NetworkTabTexts, TheFooterLinesAndTheRowLines) {
    AmbervaleDirectAddress tailscale{AmbervalePathKind::tailscale, "100.101.1.2", "", 2022, 1, 65535, ""};
    EXPECT_EQ(NetworkTab::portsText(tailscale), "SSH 2022 \u00B7 agent 1 \u00B7 media 65535");
    EXPECT_EQ(NetworkTab::explanationText(tailscale), "Tailscale overlay \u2014 direct, works off-LAN");
    EXPECT_EQ(NetworkTab::shortestPathText(std::nullopt), "");
    EXPECT_EQ(NetworkTab::shortestPathText(tailscale),
              "Shortest path: Tailscale \u00B7 100.101.1.2. Clients try LAN, then Tailscale, then Public, and use the "
              "cloud relay only if none answers.");
}

TEST(PortFieldParse, OnlyWholeNumbersFrom0To65535AreAPort) {
    const struct {
        const char* text;
        std::optional<int> port;
    } cases[] = {{"0", 0},          {"65535", 65535},     {" 2022 ", 2022}, {"65536", std::nullopt},
                 {"-1", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"22.5", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(PortField::parsePort(QString::fromLatin1(c.text)), c.port) << c.text;
}

}  // namespace
}  // namespace velto::test
