#include "MacAmbervaleKit/ssh/shell/ProcessShellSession.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/ssh/shell/ProcessShellDelegate.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellReaper.hpp"
#include "native/PtyShellSpawner.hpp"
#include "platform/ChildSearchPath.hpp"
#include "support/LogCapture.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellTestHarness.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::FakeShellChannel;
using test::receivedText;
using test::runUntil;
using Store = DurableShellSessionStore;

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class ProcessShellSessionTest : public ::testing::Test {
protected:
    struct Attach {
        std::unique_ptr<FakeShellChannel> channel = std::make_unique<FakeShellChannel>();
        std::unique_ptr<ProcessShellSession> session;
        bool reattached = false;
        ProcessShellSession& operator*() { return *session; }
        ProcessShellSession* operator->() { return session.get(); }
    };

    std::map<std::string, std::string> baseEnvironment() const {
        return {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    }

    Attach attach(std::map<std::string, std::string> environment = {},
                  std::optional<TerminalRequest> terminal = std::nullopt) {
        Attach result;
        ShellAttachment attachment = delegate.startShell(ShellRequest{std::move(environment), "velto", terminal});
        result.reattached = attachment.reattached;
        result.session = std::make_unique<ProcessShellSession>(std::move(attachment), *result.channel, store);
        return result;
    }

    // Types a command whose answer the test recognises: the echo of the typed
    // text holds the arithmetic, only the shell's output holds its result.
    static void type(Attach& shell, const std::string& line) { shell.channel->send(*shell.session, line + "\r"); }

    test::LogCapture log;
    test::ShellHome home;
    test::TempDir projects;
    Store store{SystemClock::shared()};
    ProcessShellDelegate delegate{projects.path(), std::make_shared<DisarmedTeamIsolation>(), baseEnvironment(),
                                  std::string("/bin/zsh"), store};
};

TEST_F(ProcessShellSessionTest, NewShellSendsSpawnedMarkerFirstAndGetsTheShellEnvironment) {
    test::ShellHome clientHome;
    auto shell = attach({{"TERM", "vt100"},
                         {"COLUMNS", "200"},
                         {"LINES", "50"},
                         {"HOME", clientHome.path()},
                         {"LSCOLORS", "gxfxcxdxbxegedabagacad"},
                         {"PATH", "/opt/client/bin:/usr/bin:/bin"},
                         {"CLIENT_VALUE", "kept"}});
    ASSERT_FALSE(shell.reattached);
    ASSERT_TRUE(runUntil(*shell, [&] { return !shell.channel->received.empty(); }));
    auto marker = Store::parseMarker(shell.channel->received);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->first, "spawned");
    EXPECT_TRUE(std::regex_match(marker->second, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << marker->second;
    EXPECT_EQ(shell.channel->received.rfind(Store::marker("spawned", marker->second), 0), 0u) << "marker comes first";
    const std::string& id = marker->second;

    type(shell, "print -r -- \"E|$TERM|$(printenv COLUMNS)|$(printenv LINES)|$HOME|$LSCOLORS|$CLIENT_VALUE|"
                "$VELTO_SHELL_SESSION_ID|$SHELL_SESSIONS_DISABLE|$COLORTERM|$PAGER|$GIT_PAGER|$LESS|"
                "$VELTO_PROJECTS_ROOT|$PWD|$PATH|$((40+2))|\"");
    const std::string expected = "E|xterm-256color|80|24|" + clientHome.path() + "|gxfxcxdxbxegedabagacad|kept|" + id +
                                 "|1|truecolor|cat|cat|FRX|" + projects.path().string() + "|" +
                                 projects.path().string() + "|" +
                                 childSearchPath(std::string("/opt/client/bin:/usr/bin:/bin"), false) + "|42|";
    EXPECT_TRUE(receivedText(*shell, *shell.channel, expected)) << shell.channel->received;

    type(shell, "print -r -- \"S|$(stty size)|$((3+4))\"");
    EXPECT_TRUE(receivedText(*shell, *shell.channel, "S|24 80|7")) << shell.channel->received;

    EXPECT_TRUE(log.contains("[shell] shell start id=" + id + " cwd=" + projects.path().string() + " via=openpty+setsid"));
    EXPECT_TRUE(log.contains("[shell] shell pty ready id=" + id + " pid=" + std::to_string(shell->pid()) +
                             " size=80x24"));
}

TEST_F(ProcessShellSessionTest, ANewShellStartsOnTheTerminalItsClientAskedFor) {
    struct Case {
        TerminalRequest terminal;
        std::string term, columns, lines, size, logged;
    };
    const std::vector<Case> cases{
        {{"screen-256color", 132, 40}, "screen-256color", "132", "40", "40 132", "132x40"},
        {{"", 10, 3}, "xterm-256color", "20", "8", "8 20", "20x8"},
        {{"vt100", 0, 0}, "vt100", "80", "24", "24 80", "80x24"},
    };
    for (const auto& c : cases) {
        auto shell = attach({{"TERM", "dumb"}, {"COLUMNS", "1"}}, c.terminal);
        type(shell, "print -r -- \"T|$TERM|$COLUMNS|$LINES|$(stty size)|$((50+8))\"");
        const std::string expected = "T|" + c.term + "|" + c.columns + "|" + c.lines + "|" + c.size + "|58";
        EXPECT_TRUE(receivedText(*shell, *shell.channel, expected)) << shell.channel->received;
        EXPECT_TRUE(log.contains("[shell] shell pty ready id=" + shell->id() + " pid=" + std::to_string(shell->pid()) +
                                 " size=" + c.logged));
    }
}

TEST_F(ProcessShellSessionTest, AResumedShellTakesTheWindowOfTheClientThatResumesIt) {
    auto first = attach({{"VELTO_SHELL_SESSION_ID", "resized"}}, TerminalRequest{"xterm", 132, 40});
    ASSERT_TRUE(runUntil(*first, [&] { return !first.channel->received.empty(); }));
    first->channelGone();
    ASSERT_TRUE(first->parked());

    auto second = attach({{"VELTO_SHELL_SESSION_ID", "resized"}}, TerminalRequest{"xterm", 90, 30});
    ASSERT_TRUE(second.reattached);
    type(second, "print -r -- \"R|$(stty size)|$((60+1))\"");
    EXPECT_TRUE(receivedText(*second, *second.channel, "R|30 90|61")) << second.channel->received;
    EXPECT_TRUE(log.contains("[shell] shell winsize 90x30"));
    second->channelGone();

    // A client that names no size leaves the window as it was.
    auto third = attach({{"VELTO_SHELL_SESSION_ID", "resized"}});
    ASSERT_TRUE(third.reattached);
    type(third, "print -r -- \"Q|$(stty size)|$((60+2))\"");
    EXPECT_TRUE(receivedText(*third, *third.channel, "Q|30 90|62")) << third.channel->received;
}

TEST_F(ProcessShellSessionTest, ShellExitReportsItsStatusAfterItsLastOutputAndIsCollected) {
    const auto watchedBefore = ShellReaper::shared().watchedCount();
    auto shell = attach();
    const pid_t pid = shell->pid();
    type(shell, "print -r -- \"bye-$((6*7))\"; exit 3");
    ASSERT_TRUE(runUntil(*shell, [&] { return shell->ended(); })) << shell.channel->received;
    EXPECT_EQ(shell.channel->finishCount, 1);
    EXPECT_EQ(shell.channel->finished, ChildExit::exited(3));
    EXPECT_NE(shell.channel->received.find("bye-42"), std::string::npos) << shell.channel->received;
    EXPECT_FALSE(shell->parked());
    EXPECT_TRUE(store.parkedIDs().empty());
    EXPECT_TRUE(processGone(pid)) << "the shell was collected, not left a zombie";
    // Waiters on the shell wake just before the reaper drops it from its list.
    EXPECT_TRUE(ShellReaper::shared().waitUntilWatchedAtMost(watchedBefore, 30s));
    EXPECT_LE(ShellReaper::shared().watchedCount(), watchedBefore);
    EXPECT_TRUE(log.contains("[shell] shell exit id=" + shell->id() + " status=3"));
}

// The channel learns the signal itself (exit-signal), not its number as an
// exit status; the log line keeps the number.
TEST_F(ProcessShellSessionTest, KilledShellReportsTheSignal) {
    auto shell = attach();
    ASSERT_TRUE(runUntil(*shell, [&] { return !shell.channel->received.empty(); }));
    ::kill(shell->pid(), SIGKILL);
    ASSERT_TRUE(runUntil(*shell, [&] { return shell->ended(); }));
    EXPECT_EQ(shell.channel->finished, (ChildExit{.status = SIGKILL, .signal = SIGKILL, .coreDumped = false}));
    EXPECT_TRUE(log.contains("[shell] shell exit id=" + shell->id() + " status=9"));
}

// The client's output closed (`ssh -tt host | head`): the terminal is no
// longer read and nothing more goes out, while what the client types still
// reaches the shell and its exit is reported.
TEST_F(ProcessShellSessionTest, AClientThatStopsReadingStillTypesAndGetsTheExitButNoMoreOutput) {
    auto shell = attach();
    ASSERT_TRUE(runUntil(*shell, [&] { return !shell.channel->received.empty(); }));
    shell->clientStoppedReading();
    const std::size_t delivered = shell.channel->received.size();
    type(shell, "print -r -- \"unread-$((6*7))\"; exit 4");
    ASSERT_TRUE(runUntil(*shell, [&] { return shell->ended(); }));
    EXPECT_EQ(shell.channel->finished, ChildExit::exited(4));
    EXPECT_EQ(shell.channel->received.size(), delivered) << shell.channel->received;
    EXPECT_FALSE(shell->parked());
}

TEST_F(ProcessShellSessionTest, DroppedChannelParksTheShellAndAResumeGetsWhatItPrintedMeanwhile) {
    const std::string fifo = home.fifo("gate");
    auto first = attach({{"VELTO_SHELL_SESSION_ID", "tablet-1"}});
    const pid_t pid = first->pid();
    type(first, "read -r word < " + fifo + "; print -r -- \"after-$word-$((3*3))\"");
    ASSERT_TRUE(runUntil(*first, [&] { return first.channel->received.find("read -r") != std::string::npos; }));
    first->channelGone();
    EXPECT_TRUE(first->ended());
    EXPECT_TRUE(first->parked());
    EXPECT_EQ(first.channel->finishCount, 0) << "a gone channel is not touched";
    EXPECT_EQ(store.parkedIDs(), std::vector<std::string>{"tablet-1"});

    // The shell goes on while nobody is attached.
    ASSERT_TRUE(test::writeFifo(fifo, "x\n"));

    auto second = attach({{"VELTO_SHELL_SESSION_ID", "  tablet-1\n"}});
    EXPECT_TRUE(second.reattached);
    EXPECT_EQ(second->pid(), pid);
    EXPECT_TRUE(receivedText(*second, *second.channel, "after-x-9")) << second.channel->received;
    EXPECT_EQ(second.channel->received.rfind(Store::marker("attached", "tablet-1"), 0), 0u);
    EXPECT_TRUE(store.parkedIDs().empty());
    EXPECT_TRUE(log.contains("[shell] shell detached id=tablet-1 pid=" + std::to_string(pid) + " (parked)"));
    EXPECT_TRUE(log.contains("[shell] shell reattach id=tablet-1 pid=" + std::to_string(pid) +
                             " cwd=" + projects.path().string()));
}

TEST_F(ProcessShellSessionTest, OutputReadButNotDeliveredGoesWithTheParkedShell) {
    auto first = attach({{"VELTO_SHELL_SESSION_ID", "slow-link"}});
    // The client's window closes during the lines: the rest stays read but
    // undelivered when the connection drops.
    first.channel->maxPerWrite = 8;
    first.channel->closeAfter = "line-3\r\n";
    type(first, "print -r -- \"$(seq -f 'line-%g' 1 300)\"");
    ASSERT_TRUE(runUntil(*first, [&] { return first.channel->window == 0; })) << first.channel->received;
    first->channelGone();

    auto second = attach({{"VELTO_SHELL_SESSION_ID", "slow-link"}});
    ASSERT_TRUE(receivedText(*second, *second.channel, "line-300\r\n")) << second.channel->received;
    const std::string all = first.channel->afterMarker() + second.channel->afterMarker();
    std::size_t at = all.find("line-1\r\n");
    ASSERT_NE(at, std::string::npos);
    for (int i = 2; i <= 300; ++i) {
        std::size_t next = all.find("line-" + std::to_string(i) + "\r\n", at);
        ASSERT_NE(next, std::string::npos) << "line-" << i << " was lost";
        at = next;
    }
    EXPECT_EQ(second.channel->received.find(Store::markerPrefix, 1), std::string::npos)
        << "the first attach's marker is not repeated";
}

TEST_F(ProcessShellSessionTest, EndOfClientInputParksAndEndsTheChannelWithoutStatus) {
    auto shell = attach({{"VELTO_SHELL_SESSION_ID", "eof-1"}});
    shell.channel->send(*shell.session, "ab");
    shell->clientEOF();
    EXPECT_TRUE(shell->ended());
    EXPECT_EQ(shell.channel->finishCount, 1);
    EXPECT_EQ(shell.channel->finished, std::nullopt);
    EXPECT_EQ(store.parkedIDs(), std::vector<std::string>{"eof-1"});
    EXPECT_TRUE(log.contains("[shell] shell stdin closed total=2 \u2192 park id=eof-1"));
}

TEST_F(ProcessShellSessionTest, ForceNewEndsTheParkedShellAndStartsAnotherUnderTheSameID) {
    auto first = attach({{"VELTO_SHELL_SESSION_ID", "renew"}});
    const pid_t oldPid = first->pid();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, oldPid, 0));
    ASSERT_GE(pidfd, 0);
    first->channelGone();

    auto second = attach({{"VELTO_SHELL_SESSION_ID", "renew"}, {"VELTO_SHELL_FORCE_NEW", " YES "}});
    EXPECT_FALSE(second.reattached);
    EXPECT_NE(second->pid(), oldPid);
    ASSERT_TRUE(runUntil(*second, [&] { return !second.channel->received.empty(); }));
    EXPECT_EQ(second.channel->received.rfind(Store::marker("spawned", "renew"), 0), 0u);
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 30000), 1) << "the parked shell was ended";
    ::close(pidfd);
    EXPECT_TRUE(log.contains("[shell] shell park killed id=renew pid=" + std::to_string(oldPid)));
}

TEST_F(ProcessShellSessionTest, ResumeOfAShellThatEndedWhileParkedStartsANewOne) {
    auto first = attach({{"VELTO_SHELL_SESSION_ID", "gone"}});
    const pid_t oldPid = first->pid();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, oldPid, 0));
    ASSERT_GE(pidfd, 0);
    first->channelGone();
    ::kill(oldPid, SIGKILL);
    // Ended, whether or not it has been collected yet: a zombie is no shell.
    pollfd ended{pidfd, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 30000), 1);
    ::close(pidfd);

    auto second = attach({{"VELTO_SHELL_SESSION_ID", "gone"}});
    EXPECT_FALSE(second.reattached);
    EXPECT_NE(second->pid(), oldPid);
    ASSERT_TRUE(runUntil(*second, [&] { return !second.channel->received.empty(); }));
    EXPECT_EQ(second.channel->received.rfind(Store::marker("spawned", "gone"), 0), 0u);
}

TEST_F(ProcessShellSessionTest, WindowChangesReachTheTerminalRaisedToTheMinimum) {
    auto shell = attach();
    struct Case {
        int columns, rows;
        std::string size;  // as stty prints it: rows, then columns
        std::string logged;
    };
    const std::vector<Case> cases = {
        {10, 3, "8 20", "20x8"},
        {132, 43, "43 132", "132x43"},
        {-5, 100000, "65535 20", "20x65535"},
    };
    int n = 0;
    for (const auto& item : cases) {
        shell->windowChange(item.columns, item.rows);
        ++n;
        type(shell, "print -r -- \"W" + std::to_string(n) + "|$(stty size)|$((100+" + std::to_string(n) + "))\"");
        EXPECT_TRUE(receivedText(*shell, *shell.channel,
                                 "W" + std::to_string(n) + "|" + item.size + "|" + std::to_string(100 + n)))
            << shell.channel->received;
        EXPECT_TRUE(log.contains("[shell] shell winsize " + item.logged));
    }
}

TEST_F(ProcessShellSessionTest, InputBeyondWhatTheTerminalHoldsWaitsInsteadOfEndingTheShell) {
    const std::string fifo = home.fifo("busy");
    auto shell = attach();
    type(shell, "read -r gate < " + fifo);
    std::string paste;
    for (int i = 0; i < 120; ++i) paste += ": " + std::string(1000, 'p') + "\r";
    paste += "print -r -- \"pasted-$((4+4))\"\r";
    shell.channel->send(*shell.session, paste);
    ASSERT_FALSE(shell.channel->held.empty()) << "the terminal took everything: nothing was tested";

    ASSERT_TRUE(test::writeFifo(fifo, "go\n"));
    auto delivered = [&] {
        shell.channel->send(*shell.session, "");
        return shell.channel->received.find("pasted-8") != std::string::npos;
    };
    EXPECT_TRUE(runUntil(*shell, delivered)) << shell.channel->received.size();
    EXPECT_FALSE(shell->ended());
    EXPECT_TRUE(shell.channel->held.empty());
}

TEST_F(ProcessShellSessionTest, AChannelThatGoesWhileItsHeldInputIsReadParksTheShellAndWritesNoMore) {
    const std::string fifo = home.fifo("busy");
    auto shell = attach({{"VELTO_SHELL_SESSION_ID", "paste-1"}});
    type(shell, "read -r gate < " + fifo);
    std::string paste;
    for (int i = 0; i < 120; ++i) paste += ": " + std::string(1000, 'p') + "\r";
    shell.channel->send(*shell.session, paste);
    ASSERT_FALSE(shell.channel->held.empty()) << "the terminal took everything: nothing was tested";

    shell.channel->duringTake = [&] { shell->channelGone(); };
    ASSERT_TRUE(test::writeFifo(fifo, "go\n"));
    EXPECT_TRUE(runUntil(*shell, [&] { return shell->ended(); }));
    EXPECT_TRUE(shell->parked());
    EXPECT_EQ(store.parkedIDs(), std::vector<std::string>{"paste-1"});
}

TEST_F(ProcessShellSessionTest, InputIsLoggedWhileShortOrWhenItEndsALineOrInterrupts) {
    auto shell = attach();
    shell.channel->send(*shell.session, "ab");
    shell.channel->send(*shell.session, "\x03");
    shell.channel->send(*shell.session, std::string(70, 'y'));
    shell.channel->send(*shell.session, "z");
    shell.channel->send(*shell.session, "\x04");
    shell.channel->send(*shell.session, "\r");
    const std::string text = log.text();
    EXPECT_NE(text.find("[shell] shell stdin +2B total=2\n"), std::string::npos);
    EXPECT_NE(text.find("[shell] shell stdin +1B total=3 ^C\n"), std::string::npos);
    EXPECT_EQ(text.find("total=73"), std::string::npos);
    EXPECT_EQ(text.find("total=74"), std::string::npos);
    EXPECT_NE(text.find("[shell] shell stdin +1B total=75 ^D\n"), std::string::npos);
    EXPECT_NE(text.find("[shell] shell stdin +1B total=76\n"), std::string::npos);
}

}  // namespace
}  // namespace velto
