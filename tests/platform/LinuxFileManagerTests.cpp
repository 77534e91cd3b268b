#include "platform/LinuxFileManager.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateSessionBus.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// A file manager on the test's bus that speaks org.freedesktop.FileManager1
// and records the URIs it was asked to show.
class FileManagerServer {
public:
    explicit FileManagerServer(const std::string& address) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, &ready] { run(address, ready); });
        ok_ = started.get();
    }

    ~FileManagerServer() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }

    bool ok() const { return ok_; }
    std::vector<std::vector<std::string>> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/>"
        "</method></interface></node>";

    void run(const std::string& address, std::promise<bool>& ready) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* connection =
            g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {&FileManagerServer::onCall, nullptr, nullptr, {}};
        guint registration = 0;
        bool owned = false;
        if (connection && node) {
            registration = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                             node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;
                g_variant_unref(reply);
            }
        }
        ready.set_value(registration != 0 && owned);
        if (registration != 0 && owned) g_main_loop_run(loop_);
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* server = static_cast<FileManagerServer*>(self);
        if (std::string(method) != "ShowItems") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Unknown", method);
            return;
        }
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> call;
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) call.push_back(uri);
        g_variant_iter_free(uris);
        {
            std::lock_guard lock(server->mutex_);
            server->shown_.push_back(call);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    bool ok_ = false;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> shown_;
};

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogSink sink() {
        return [this](std::string message, std::string category) {
            std::lock_guard lock(mutex);
            lines.push_back(category + ": " + message);
        };
    }
};

TEST(LinuxFileManagerTests, AsksTheFileManagerToSelectTheItem) {
    test::PrivateSessionBus bus;
    if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    FileManagerServer server(bus.address());
    ASSERT_TRUE(server.ok());
    LogLines log;
    LinuxFileManager files(log.sink(), {bus.address(), 5s, "/nonexistent/opener"});

    EXPECT_TRUE(files.reveal("/tmp/a folder/it's #1%.log"));

    const std::vector<std::vector<std::string>> expected = {{"file:///tmp/a%20folder/it's%20%231%25.log"}};
    EXPECT_EQ(server.shown(), expected);
    EXPECT_TRUE(log.lines.empty());
}

// Without a file manager on the bus the desktop's opener gets the folder, as
// one argument however odd its name. The stand-in opener writes its
// arguments into a FIFO that the test reads.
TEST(LinuxFileManagerTests, FallsBackToTheOpenerOnTheFolder) {
    test::TempDir temp;
    const std::filesystem::path fifo = temp / "arguments";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path opener = temp / "opener";
    test::writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + fifo.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    const std::filesystem::path folder = temp / "it's $(not run); a folder";
    LogLines log;
    LinuxFileManager files(log.sink(), {std::string("unix:path=") + (temp / "no-bus").string(), 2s, opener.string()});
    EXPECT_TRUE(files.reveal(folder / "ambervale.log"));

    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        pollfd entry{reader, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ASSERT_GT(left.count(), 0) << "the opener never wrote";
        ::poll(&entry, 1, static_cast<int>(left.count()));
        char chunk[512];
        const ssize_t got = ::read(reader, chunk, sizeof chunk);
        if (got > 0) received.append(chunk, static_cast<std::size_t>(got));
        else if (got == 0 && !received.empty()) break;
    }
    ::close(reader);
    EXPECT_EQ(received, "1\n" + folder.string() + "\n");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("files: file manager unavailable (", 0), 0u) << log.lines[0];
}

TEST(LinuxFileManagerTests, ReportsWhenNothingCanShowTheItem) {
    test::TempDir temp;
    LogLines log;
    LinuxFileManager files(log.sink(), {std::string("unix:path=") + (temp / "no-bus").string(), 2s,
                                        (temp / "missing-opener").string()});
    EXPECT_FALSE(files.reveal(temp / "ambervale.log"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("files: cannot show " + (temp / "ambervale.log").string(), 0), 0u) << log.lines[0];
}

}  // namespace
}  // namespace velto
