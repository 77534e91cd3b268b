#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/SingleInstanceURLForwarder.hpp"
#include "protocol/wire/Error.hpp"
#include "support/ListenerProcesses.hpp"
#include "support/SocketFolder.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using Delivery = SingleInstanceURLForwarder::Delivery;

// URLs the listener handed over, waited for rather than polled.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> urls;

    SingleInstanceURLForwarder::Handler handler() {
        return [this](std::string url) {
            std::lock_guard lock(mutex);
            urls.push_back(std::move(url));
            changed.notify_all();
        };
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return urls.size() >= count; });
        return urls;
    }
};

mode_t linkModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(SingleInstanceURLForwarderTests, ASecondLaunchHandsItsURLToTheListenerOnlyItsUserCanReach) {
    test::TempDir dir;
    const fs::path folder = dir / "VeltoMacAmbervale";
    Received received;
    auto listener = SingleInstanceURLForwarder::listen(folder, received.handler());
    ASSERT_TRUE(listener);
    EXPECT_EQ(linkModeOf(folder), 0700u);
    EXPECT_EQ(linkModeOf(listener->socketPath()), 0600u);

    const std::string longest = "veltomac://oauth/callback?code=" + std::string(8192 - 31, 'c');
    ASSERT_EQ(longest.size(), SingleInstanceURLForwarder::maxURLBytes);
    EXPECT_EQ(SingleInstanceURLForwarder::forward(folder, "veltomac://oauth/callback?code=1&state=2"), Delivery::delivered);
    EXPECT_EQ(SingleInstanceURLForwarder::forward(folder, longest), Delivery::delivered);
    EXPECT_EQ(received.waitFor(2), (std::vector<std::string>{"veltomac://oauth/callback?code=1&state=2", longest}));
}

TEST(SingleInstanceURLForwarderTests, AURLOverEightKiBIsRefusedEvenFromARawClient) {
    // Short, so that the raw client's socket address holds the path.
    test::SocketFolder dir;
    Received received;
    std::vector<std::string> log;
    auto listener = SingleInstanceURLForwarder::listen(dir / "f", received.handler(),
                                                       [&](std::string message, std::string) { log.push_back(message); });
    ASSERT_TRUE(listener);
    EXPECT_EQ(SingleInstanceURLForwarder::forward(dir / "f", std::string(8193, 'u')), Delivery::refused);

    // A client that does not stop at the limit gets no "ok".
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = test::unixSocketAddress(listener->socketPath());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string tooLong(9000, 'u');
    ASSERT_EQ(::send(fd, tooLong.data(), tooLong.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tooLong.size()));
    ::shutdown(fd, SHUT_WR);
    char answer[16] = {};
    const ssize_t got = ::recv(fd, answer, sizeof(answer), 0);
    ::close(fd);
    EXPECT_EQ(std::string(answer, got > 0 ? got : 0), "refused\n");

    EXPECT_EQ(SingleInstanceURLForwarder::forward(dir / "f", "veltomac://after"), Delivery::delivered);
    EXPECT_EQ(received.waitFor(1), (std::vector<std::string>{"veltomac://after"}));
}

TEST(SingleInstanceURLForwarderTests, OneListenerPerFolderAndAStaleSocketIsReplaced) {
    // Short, so that the stale socket this test binds itself fits its address.
    test::SocketFolder dir;
    const fs::path folder = dir / "f";
    EXPECT_EQ(SingleInstanceURLForwarder::forward(folder, "veltomac://x"), Delivery::noRunningHost);
    Received first;
    auto listener = SingleInstanceURLForwarder::listen(folder, first.handler());
    ASSERT_TRUE(listener);
    EXPECT_FALSE(SingleInstanceURLForwarder::listen(folder, {}));
    listener.reset();
    EXPECT_FALSE(fs::exists(folder / SingleInstanceURLForwarder::socketName));
    EXPECT_EQ(SingleInstanceURLForwarder::forward(folder, "veltomac://x"), Delivery::noRunningHost);

    // A host that died leaves its socket behind; the next one takes the place.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = test::unixSocketAddress(folder / SingleInstanceURLForwarder::socketName);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    Received second;
    auto next = SingleInstanceURLForwarder::listen(folder, second.handler());
    ASSERT_TRUE(next);
    EXPECT_EQ(SingleInstanceURLForwarder::forward(folder, "veltomac://y"), Delivery::delivered);
    EXPECT_EQ(second.waitFor(1), (std::vector<std::string>{"veltomac://y"}));
}

// A runtime folder deep below a build tree or a home folder: the socket's
// path is longer than a socket address holds, and URLs still get through.
TEST(SingleInstanceURLForwarderTests, AFolderDeeperThanASocketAddressHoldsStillTakesURLs) {
    test::TempDir dir;
    fs::path folder = dir.path();
    while (folder.native().size() < 200) folder /= "a-long-folder-name";
    fs::create_directories(folder.parent_path());
    Received received;
    auto listener = SingleInstanceURLForwarder::listen(folder, received.handler());
    ASSERT_TRUE(listener);
    EXPECT_EQ(SingleInstanceURLForwarder::forward(folder, "veltomac://deep"), Delivery::delivered);
    EXPECT_EQ(received.waitFor(1), (std::vector<std::string>{"veltomac://deep"}));
}

// Another local user's process: kept out by the folder's and the socket's
// modes, and, should someone open them wide, by the listener's check of the
// peer's uid; no URL of its reaches the host either way.
TEST(SingleInstanceURLForwarderTests, AnotherUsersProcessHandsNoURLOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a client as another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    static const char* const kClient =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "try:\n"
        "    s.connect(sys.argv[1])\n"
        "except OSError as e:\n"
        "    print('no connection', e.errno); sys.exit(0)\n"
        "try:\n"
        "    s.sendall(b'veltomac://oauth/callback?code=stolen'); s.shutdown(socket.SHUT_WR)\n"
        "    answer = s.recv(16)\n"
        "except OSError:\n"  // closed unread: a reset, or a broken pipe
        "    answer = b''\n"
        "print('answer', 'ok' if answer == b'ok\\n' else 'none')\n";
    struct Case {
        bool openedWide;
        std::string expected;
    };
    for (const Case& c : {Case{false, "no connection 13"}, Case{true, "answer none"}}) {
        SCOPED_TRACE(c.openedWide ? "opened wide" : "as made");
        // Short: the other user's client connects by the socket's path.
        test::SocketFolder dir;
        const fs::path folder = dir / "VeltoMacAmbervale";
        Received received;
        std::mutex logLock;
        std::vector<std::string> logged;
        auto listener = SingleInstanceURLForwarder::listen(folder, received.handler(), [&](const std::string& line, const std::string&) {
            std::lock_guard lock(logLock);
            logged.push_back(line);
        });
        ASSERT_TRUE(listener);
        if (c.openedWide) {
            fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
            fs::permissions(listener->socketPath(), fs::perms::all);
        }
        test::SpawnedChild client({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/usr/bin/python3", "-c", kClient, listener->socketPath().string()});
        EXPECT_EQ(client.readLine(), c.expected);
        client.reap();
        // The owner's URL after it is served after it: the only one handed over.
        EXPECT_EQ(SingleInstanceURLForwarder::forward(folder, "veltomac://own"), Delivery::delivered);
        EXPECT_EQ(received.waitFor(1), (std::vector<std::string>{"veltomac://own"}));
        std::lock_guard lock(logLock);
        const bool refusalLogged =
            std::find(logged.begin(), logged.end(), "URL forwarder refused a connection from uid 65534") != logged.end();
        EXPECT_EQ(refusalLogged, c.openedWide);
    }
}

TEST(SingleInstanceURLForwarderTests, AFolderThatIsALinkIsRefusedAndAWideOneIsClosed) {
    test::TempDir dir;
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(SingleInstanceURLForwarder::listen(dir / "link", {}), Error);
    fs::create_directory(dir / "wide");
    ::chmod((dir / "wide").c_str(), 0777);
    auto listener = SingleInstanceURLForwarder::listen(dir / "wide", {});
    ASSERT_TRUE(listener);
    EXPECT_EQ(linkModeOf(dir / "wide"), 0700u);
}

}  // namespace
}  // namespace velto
