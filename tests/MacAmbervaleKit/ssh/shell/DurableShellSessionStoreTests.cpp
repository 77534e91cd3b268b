#include "MacAmbervaleKit/ssh/shell/DurableShellSessionStore.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

#include "support/LogCapture.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellReaper.hpp"
#include "native/PtyShellSpawner.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using Store = DurableShellSessionStore;
using Record = Store::ParkedSession;

// Which terminal a descriptor of this process holds, or -1 when it holds none.
int terminalIndex(int fd) {
    std::istringstream info(test::readFile("/proc/self/fdinfo/" + std::to_string(fd)));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("tty-index:", 0) == 0) return std::stoi(line.substr(10));
    }
    return -1;
}

// A stand-in shell: cat as a session leader on a terminal of its own.
struct Shell {
    std::unique_ptr<Record> record;
    pid_t pid = -1;
    int master = -1;
    int terminal = -1;
    std::shared_ptr<ShellProcess> process;

    bool ended() const { return process->waitForExit(30s).has_value(); }
    // The store closed the terminal: the descriptor is gone or is another one.
    bool terminalClosed() const { return terminalIndex(master) != terminal; }
};

Shell startShell(const std::string& id, const Clock& clock) {
    Shell shell;
    int slave = -1;
    if (::openpty(&shell.master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::fcntl(shell.master, F_SETFD, FD_CLOEXEC);
    char name[] = "cat";
    char* argv[] = {name, nullptr};
    char* envp[] = {nullptr};
    shell.pid = spawnPtyShell(slave, shell.master, nullptr, argv, envp, "/bin/cat");
    ::close(slave);
    shell.terminal = terminalIndex(shell.master);
    shell.process = ShellReaper::shared().adopt(shell.pid);
    shell.record = std::make_unique<Record>(id, shell.master, shell.process, std::make_shared<SpawnArgKeepAlive>(),
                                            clock.now());
    return shell;
}

class DurableShellSessionStoreTest : public ::testing::Test {
protected:
    Shell park(const std::string& id, const std::string& owner = {}) {
        Shell shell = startShell(id, clock);
        shell.record->owner = owner;
        store.park(std::move(shell.record));
        return shell;
    }

    test::LogCapture log;
    ManualClock clock;
    Store store{clock};
};

TEST_F(DurableShellSessionStoreTest, ReattachHandsBackTheParkedShellOnce) {
    Shell shell = park("tab-1");
    EXPECT_TRUE(log.contains("[shell] shell park id=tab-1 pid=" + std::to_string(shell.pid) + " n=1"));
    EXPECT_EQ(store.reattach(""), nullptr);
    EXPECT_EQ(store.reattach(" \n"), nullptr);
    EXPECT_EQ(store.reattach("tab-2"), nullptr);

    clock.advance(5s);
    auto record = store.reattach("  tab-1\n");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->childPID, shell.pid);
    EXPECT_EQ(record->masterFD, shell.master);
    EXPECT_TRUE(record->isAttached);
    EXPECT_EQ(record->parkedAt, clock.now());
    EXPECT_TRUE(store.parkedIDs().empty());
    EXPECT_EQ(store.reattach("tab-1"), nullptr) << "a record goes to one attach only";
    EXPECT_TRUE(log.contains("[shell] shell reattach id=tab-1 pid=" + std::to_string(shell.pid)));
    EXPECT_FALSE(shell.terminalClosed());
    EXPECT_TRUE(shell.process->running());
}

TEST_F(DurableShellSessionStoreTest, SeventeenthParkEndsTheShellParkedLongestAgo) {
    // The oldest has the id that sorts last: age decides, not the id.
    Shell oldest = park("z-oldest");
    std::vector<Shell> others;
    for (int i = 0; i < 15; ++i) {
        clock.advance(1s);
        others.push_back(park("s" + std::to_string(10 + i)));
    }
    EXPECT_EQ(store.parkedIDs().size(), 16u);
    EXPECT_FALSE(log.contains("shell park killed"));

    clock.advance(1s);
    Shell last = park("a-newest");
    auto ids = store.parkedIDs();
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "z-oldest"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "a-newest"), 1);
    const std::string text = log.text();
    auto parked = text.find("shell park id=a-newest pid=" + std::to_string(last.pid) + " n=17");
    auto killed = text.find("shell park killed id=z-oldest pid=" + std::to_string(oldest.pid));
    ASSERT_NE(parked, std::string::npos);
    ASSERT_NE(killed, std::string::npos);
    EXPECT_LT(parked, killed);
    EXPECT_TRUE(oldest.ended());
    EXPECT_EQ(oldest.process->exitStatus(), SIGTERM);
    EXPECT_TRUE(oldest.terminalClosed());
    for (auto& shell : others) EXPECT_TRUE(shell.process->running());
}

TEST_F(DurableShellSessionStoreTest, TheCapCountsEachOwnersShellsAndEndsOnlyThatOwnersOldest) {
    struct Park {
        std::string owner;
        int count;
    };
    struct Case {
        std::string name;
        std::vector<Park> parks;  // in this order, one second apart
        std::string evictedOwner;  // whose first shell ends; "" for nobody
    };
    const std::vector<Case> cases = {
        {"the other owner's shell is the oldest of all", {{"u_b", 1}, {"u_a", 17}}, "u_a"},
        {"the other owner is at the cap too", {{"u_b", 16}, {"u_a", 17}}, "u_a"},
        {"the first owner's shells are the oldest", {{"u_a", 16}, {"u_b", 17}}, "u_b"},
        {"two owners at the cap", {{"u_a", 16}, {"u_b", 16}}, ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::size_t logStart = log.text().size();
        std::map<std::string, std::vector<Shell>> shells;
        for (const auto& park : item.parks) {
            for (int i = 0; i < park.count; ++i) {
                clock.advance(1s);
                // The same ids for both owners: ids are each owner's own.
                shells[park.owner].push_back(this->park("tab-" + std::to_string(i), park.owner));
            }
        }
        const std::string text = log.text().substr(logStart);
        std::size_t expectedParked = 0;
        for (auto& [owner, list] : shells) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                Shell& shell = list[i];
                const bool evicted = owner == item.evictedOwner && i == 0;
                const bool logged =
                    text.find("shell park killed id=tab-" + std::to_string(i) + " pid=" + std::to_string(shell.pid)) !=
                    std::string::npos;
                EXPECT_EQ(logged, evicted) << owner << " tab-" << i;
                if (evicted) {
                    EXPECT_TRUE(shell.ended()) << owner << " tab-" << i;
                    EXPECT_TRUE(shell.terminalClosed());
                } else {
                    ++expectedParked;
                    EXPECT_TRUE(shell.process->running()) << owner << " tab-" << i;
                }
            }
        }
        EXPECT_EQ(store.parkedIDs().size(), expectedParked);
        // Leave an empty store for the next case.
        for (auto& [owner, list] : shells) {
            for (std::size_t i = 0; i < list.size(); ++i) store.discard("tab-" + std::to_string(i), owner);
        }
        ASSERT_TRUE(store.parkedIDs().empty());
    }
}

TEST_F(DurableShellSessionStoreTest, ShellParkedLongerThanTwoHoursEndsAtTheNextParkOrResume) {
    Shell old = park("old");
    clock.advance(7200s);
    Shell young = park("young");
    EXPECT_EQ(store.parkedIDs().size(), 2u) << "exactly 7200 s is not yet too long";

    clock.advance(1s);
    EXPECT_EQ(store.reattach("unknown"), nullptr);
    EXPECT_EQ(store.parkedIDs(), std::vector<std::string>{"young"});
    const std::string text = log.text();
    auto killed = text.find("[shell] shell park killed id=old pid=" + std::to_string(old.pid));
    auto expired = text.find("[shell] shell park expired id=old");
    ASSERT_NE(killed, std::string::npos);
    ASSERT_NE(expired, std::string::npos);
    EXPECT_LT(killed, expired);
    EXPECT_TRUE(old.ended());
    EXPECT_TRUE(old.terminalClosed());
}

TEST_F(DurableShellSessionStoreTest, ParkingAgainRestartsTheTwoHours) {
    Shell shell = park("again");
    clock.advance(7000s);
    auto record = store.reattach("again");
    ASSERT_NE(record, nullptr);
    store.park(std::move(record));
    clock.advance(7000s);
    Shell other = park("other");
    EXPECT_EQ(store.parkedIDs().size(), 2u);
    EXPECT_TRUE(shell.process->running());
}

TEST_F(DurableShellSessionStoreTest, ShellThatEndedWhileParkedIsDroppedQuietly) {
    Shell gone = park("gone");
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, gone.pid, 0));
    ::kill(gone.pid, SIGKILL);
    if (pidfd >= 0) {
        // Ended, collected or not: a zombie is not a live shell.
        pollfd ended{pidfd, POLLIN, 0};
        ASSERT_EQ(::poll(&ended, 1, 30000), 1);
        ::close(pidfd);
    }
    EXPECT_EQ(store.reattach("gone"), nullptr);
    EXPECT_TRUE(store.parkedIDs().empty());
    EXPECT_TRUE(gone.terminalClosed());
    EXPECT_FALSE(log.contains("shell park killed id=gone"));

    Shell gone2 = park("gone-2");
    ::kill(gone2.pid, SIGKILL);
    ASSERT_TRUE(gone2.ended());
    Shell next = park("next");
    EXPECT_EQ(store.parkedIDs(), std::vector<std::string>{"next"});
    EXPECT_TRUE(gone2.terminalClosed());
    EXPECT_FALSE(log.contains("shell park killed id=gone-2"));
}

TEST_F(DurableShellSessionStoreTest, DiscardEndsTheParkedShell) {
    Shell shell = park("renew");
    store.discard("unknown");
    EXPECT_EQ(store.parkedIDs().size(), 1u);
    store.discard("renew");
    EXPECT_TRUE(store.parkedIDs().empty());
    EXPECT_TRUE(shell.ended());
    EXPECT_TRUE(shell.terminalClosed());
    EXPECT_TRUE(log.contains("[shell] shell park killed id=renew pid=" + std::to_string(shell.pid)));
}

TEST_F(DurableShellSessionStoreTest, ParkingTheSameIDTwiceEndsTheOlderShell) {
    Shell first = park("twice");
    Shell second = park("twice");
    EXPECT_EQ(store.parkedIDs(), std::vector<std::string>{"twice"});
    EXPECT_TRUE(first.ended());
    EXPECT_TRUE(first.terminalClosed());
    EXPECT_TRUE(second.process->running());
    auto record = store.reattach("twice");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->childPID, second.pid);
}

TEST_F(DurableShellSessionStoreTest, ShellThatIgnoresSIGTERMIsKilled) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    char sh[] = "sh", flag[] = "-c", script[] = "trap '' TERM HUP; echo ready; exec sleep 1000";
    char* argv[] = {sh, flag, script, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = spawnPtyShell(slave, master, nullptr, argv, envp, "/bin/sh");
    ::close(slave);
    auto process = ShellReaper::shared().adopt(pid);
    // Wait for the trap to be set: the script says so once it is.
    std::string seen;
    while (seen.find("ready") == std::string::npos) {
        pollfd fd{master, POLLIN, 0};
        ASSERT_EQ(::poll(&fd, 1, 30000), 1);
        char buffer[256];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    store.park(std::make_unique<Record>("stubborn", master, process, nullptr, clock.now()));
    store.discard("stubborn");
    ASSERT_TRUE(process->waitForExit(30s).has_value());
    EXPECT_EQ(process->exitStatus(), SIGKILL);
}

TEST(DurableShellSessionStoreMarkers, ComposeParseAndStrip) {
    EXPECT_EQ(Store::markerPrefix.size(), 18u);
    EXPECT_EQ(Store::marker("spawned", "abc"), "\x1b]777;velto-shell;spawned;abc\x07");

    struct Case {
        std::string text;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    using Pair = std::pair<std::string, std::string>;
    const std::vector<Case> cases = {
        {"before" + Store::marker("attached", "id-1") + "after", Pair{"attached", "id-1"}},
        {Store::marker("spawned", "a;b;c"), Pair{"spawned", "a;b;c"}},
        {"\x1b]777;velto-shell;;spawned;x\x07", Pair{"spawned", "x"}},
        {"\x1b]777;velto-shell;spawned;;x\x07", Pair{"spawned", ";x"}},
        {Store::marker("spawned", "one") + Store::marker("attached", "two"), Pair{"spawned", "one"}},
        {"\x1b]777;velto-shell;spawned;abc", std::nullopt},
        {"\x1b]777;velto-shell;spawned;\x07", std::nullopt},
        {"\x1b]777;velto-shell;;abc\x07", std::nullopt},
        {"\x1b]777;velto-shell;spawned\x07", std::nullopt},
        {"no marker\x07", std::nullopt},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(Store::parseMarker(item.text), item.expected) << item.text;
    }

    EXPECT_EQ(Store::strippingMarkers("a" + Store::marker("spawned", "1") + "b" + Store::marker("attached", "2") + "c"),
              "abc");
    EXPECT_EQ(Store::strippingMarkers("a" + Store::marker("spawned", "1") + "b\x1b]777;velto-shell;open" + "rest" +
                                      std::string(Store::markerPrefix)),
              "ab\x1b]777;velto-shell;openrest" + std::string(Store::markerPrefix));
    EXPECT_EQ(Store::strippingMarkers("plain"), "plain");
}

}  // namespace
}  // namespace velto
