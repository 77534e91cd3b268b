#include "platform/LinuxFileManager.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "BusService.hpp"
#include "PrivateSessionBus.hpp"
#include "support/LogLines.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

// A file manager on the test's bus that speaks org.freedesktop.FileManager1
// and records the URIs it was asked to show.
class FileManagerServer {
public:
    explicit FileManagerServer(const std::string& address)
        : service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kInterface,
                   [this](const std::string&, GVariant* parameters, GDBusMethodInvocation* invocation) {
                       showItems(parameters, invocation);
                   }) {}

    bool ok() const { return service_.ok(); }
    std::vector<std::vector<std::string>> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/>"
        "</method></interface></node>";

    void showItems(GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> call;
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) call.push_back(uri);
        g_variant_iter_free(uris);
        {
            std::lock_guard lock(mutex_);
            shown_.push_back(call);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> shown_;
    test::BusService service_;  // last: stops calling in before the rest goes
};

TEST(LinuxFileManagerTests, AsksTheFileManagerToSelectTheItem) {
    test::PrivateSessionBus bus;
    if (!bus.started()) GTEST_SKIP() << "dbus-daemon could not be started here";
    FileManagerServer server(bus.address());
    ASSERT_TRUE(server.ok());
    test::LogLines log;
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
    test::LogLines log;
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
    test::LogLines log;
    LinuxFileManager files(log.sink(), {std::string("unix:path=") + (temp / "no-bus").string(), 2s,
                                        (temp / "missing-opener").string()});
    EXPECT_FALSE(files.reveal(temp / "ambervale.log"));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("files: cannot show " + (temp / "ambervale.log").string(), 0), 0u) << log.lines[0];
}

}  // namespace
}  // namespace velto
