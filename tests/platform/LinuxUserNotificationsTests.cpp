#include "platform/LinuxUserNotifications.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeUserNotifications.hpp"
#include "BusService.hpp"
#include "PrivateSessionBus.hpp"
#include "support/LogLines.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// A desktop notification server on the test's bus, speaking the real
// org.freedesktop.Notifications interface through GDBus. Calls whose summary
// is "hang" are never answered (until the server goes away).
class NotificationServer {
public:
    struct Call {
        std::string appName;
        guint32 replacesId = 0;
        std::string summary;
        std::string body;
        bool suppressSound = false;
        guint32 answeredId = 0;
    };

    explicit NotificationServer(const std::string& address)
        : service_(
              address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kInterface,
              [this](const std::string&, GVariant* parameters, GDBusMethodInvocation* invocation) {
                  notify(parameters, invocation);
              },
              [this] {
                  for (GDBusMethodInvocation* held : held_) {
                      g_dbus_method_invocation_return_dbus_error(held, "org.example.Gone", "server stopped");
                  }
              }) {}

    bool ok() const { return service_.ok(); }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";

    void notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
        const gchar *app, *icon, *summary, *body;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint32 timeout = 0;
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                      &timeout);
        Call call{app, replaces, summary, body, false, 0};
        gboolean suppress = FALSE;
        if (g_variant_lookup(hints, "suppress-sound", "b", &suppress)) call.suppressSound = suppress;
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        if (call.summary == "hang") {
            held_.push_back(invocation);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            call.answeredId = replaces ? replaces : nextId_++;
            calls_.push_back(call);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.answeredId));
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<GDBusMethodInvocation*> held_;  // server thread only
    guint32 nextId_ = 41;
    test::BusService service_;  // last: stops calling in before the rest goes
};

// Posts and waits for the completion.
std::optional<std::string> postAndWait(IUserNotifications& notifications, const UserNotification& notification) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    notifications.post(notification, [done](std::optional<std::string> error) { done->set_value(std::move(error)); });
    if (result.wait_for(60s) != std::future_status::ready) return "no completion";
    return result.get();
}

TEST(LinuxUserNotificationsTests, NotificationsReachTheDesktopServerAndASameIdentifierReplaces) {
    test::PrivateSessionBus bus;
    if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    NotificationServer server(bus.address());
    ASSERT_TRUE(server.ok());
    test::LogLines log;
    LinuxUserNotifications notifications(log.sink(), {bus.address(), 5s});
    ASSERT_TRUE(notifications.usesDesktopNotifications());
    EXPECT_TRUE(notifications.requestAuthorization());

    EXPECT_EQ(postAndWait(notifications, {"client-connected-A1", "Client connected", "Users online: 1 · Connections: 1", true}),
              std::nullopt);
    EXPECT_EQ(postAndWait(notifications, {"cloud-session-ended", "Velto Cloud session ended",
                                          "Sign in on the Account tab to restore cloud relay.", false}),
              std::nullopt);
    EXPECT_EQ(postAndWait(notifications, {"client-connected-A1", "Client connected", "Users online: 2 · Connections: 2", true}),
              std::nullopt);
    // Text that is not UTF-8 (a client's name) must not make the call invalid.
    EXPECT_EQ(postAndWait(notifications, {"client-connected-B2", "Client \xff connected", "body", true}), std::nullopt);

    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].appName, "VeltoMacAmbervale");
    EXPECT_EQ(calls[0].summary, "Client connected");
    EXPECT_EQ(calls[0].body, "Users online: 1 · Connections: 1");
    EXPECT_EQ(calls[0].replacesId, 0u);
    EXPECT_FALSE(calls[0].suppressSound);
    EXPECT_TRUE(calls[1].suppressSound);
    EXPECT_EQ(calls[1].replacesId, 0u);
    EXPECT_EQ(calls[2].replacesId, calls[0].answeredId);
    EXPECT_EQ(calls[2].body, "Users online: 2 · Connections: 2");
    EXPECT_EQ(calls[3].replacesId, 0u);
    EXPECT_EQ(calls[3].summary.rfind("Client ", 0), 0u);
    EXPECT_TRUE(log.lines.empty());
}

// Shells and tools the host starts must not inherit its bus connection.
TEST(LinuxUserNotificationsTests, TheBusConnectionIsNotInheritedByStartedPrograms) {
    test::PrivateSessionBus bus;
    if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    NotificationServer server(bus.address());
    ASSERT_TRUE(server.ok());
    const auto before = test::openDescriptors();
    LinuxUserNotifications notifications({}, {bus.address(), 5s});
    ASSERT_TRUE(notifications.usesDesktopNotifications());
    ASSERT_EQ(postAndWait(notifications, {"id", "title", "body", true}), std::nullopt);
    const auto opened = test::descriptorsOpenedSince(before);
    EXPECT_FALSE(opened.empty());
    for (const auto& descriptor : opened) {
        EXPECT_TRUE(descriptor.closeOnExec)
            << "descriptor " << descriptor.fd << " (" << descriptor.target << ") would leak into children";
    }
}

TEST(LinuxUserNotificationsTests, AServerThatDoesNotAnswerFailsThatPostAndLaterPostsStillGoOut) {
    test::PrivateSessionBus bus;
    if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    NotificationServer server(bus.address());
    ASSERT_TRUE(server.ok());
    LinuxUserNotifications notifications({}, {bus.address(), 300ms});
    ASSERT_TRUE(notifications.usesDesktopNotifications());

    auto error = postAndWait(notifications, {"proxy-helper-approval", "hang", "", true});
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(*error, "no completion");
    EXPECT_EQ(postAndWait(notifications, {"cloud-needs-sign-in", "Velto Cloud signed out", "b", true}), std::nullopt);
    EXPECT_EQ(server.calls().size(), 1u);
}

TEST(LinuxUserNotificationsTests, ClosingWithPostsPendingCompletesThemWithAnError) {
    test::PrivateSessionBus bus;
    if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    NotificationServer server(bus.address());
    ASSERT_TRUE(server.ok());
    std::vector<std::future<std::optional<std::string>>> results;
    {
        LinuxUserNotifications notifications({}, {bus.address(), 60s});
        ASSERT_TRUE(notifications.usesDesktopNotifications());
        for (const char* title : {"hang", "queued"}) {
            auto done = std::make_shared<std::promise<std::optional<std::string>>>();
            results.push_back(done->get_future());
            notifications.post({"id", title, "", true},
                               [done](std::optional<std::string> error) { done->set_value(std::move(error)); });
        }
    }
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
        EXPECT_TRUE(result.get().has_value());
    }
}

TEST(LinuxUserNotificationsTests, WithoutANotificationServerEachNotificationBecomesALogLine) {
    test::PrivateSessionBus bus;
    if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    for (std::optional<std::string> address : {std::optional<std::string>(bus.address()), std::optional<std::string>("")}) {
        test::LogLines log;
        LinuxUserNotifications notifications(log.sink(), {address, 5s});
        EXPECT_FALSE(notifications.usesDesktopNotifications());
        EXPECT_FALSE(notifications.requestAuthorization());
        EXPECT_EQ(postAndWait(notifications, {"cloud-session-ended", "Velto Cloud session ended", "Sign in again.", true}),
                  std::nullopt);
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[0].rfind("notification: desktop notifications unavailable (", 0), 0u) << log.lines[0];
        EXPECT_EQ(log.lines[1],
                  "notification: notification id=cloud-session-ended title=Velto Cloud session ended body=Sign in again.");
    }
}

TEST(FakeUserNotificationsTests, RecordsPostsAndReportsConfiguredFailures) {
    FakeUserNotifications fake;
    EXPECT_EQ(postAndWait(fake, {"a", "t", "b", true}), std::nullopt);
    fake.setPostError("denied");
    EXPECT_EQ(postAndWait(fake, {"b", "t", "b", true}), "denied");
    ASSERT_EQ(fake.posted().size(), 1u);
    EXPECT_EQ(fake.posted()[0].identifier, "a");
}

}  // namespace
}  // namespace velto
