#include "MacAmbervaleKit/runtime/AmbervaleListenPortHygiene.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "support/FakeProcessRunner.hpp"
#include "support/ListenerProcesses.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

extern char** environ;

namespace velto {
namespace {

using Hygiene = AmbervaleListenPortHygiene;
using Holder = AmbervaleListenPortHygiene::Holder;
using namespace std::chrono_literals;

ProcessResult output(std::string text) { return ProcessResult{.exitCode = 0, .standardOutput = std::move(text)}; }

std::vector<std::string> lsofArgv(int port) {
    return {"lsof", "-t", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"};
}

void scriptProcess(FakeProcessRunner& fake, pid_t pid, const std::string& command, const std::string& parent) {
    fake.respond({"ps", "-p", std::to_string(pid), "-o", "comm="}, output(command));
    fake.respond({"ps", "-p", std::to_string(pid), "-o", "ppid="}, output(parent));
}

using test::LogCapture;

TEST(AmbervaleListenPortHygieneTests, PortsOutsideTheTCPRangeAskNoOne) {
    FakeProcessRunner fake;
    fake.setFallback([](const ProcessRequest&) { return output("4242\n"); });
    for (int port : {0, -1, 65536, 70000}) EXPECT_TRUE(Hygiene::holders(port, fake).empty()) << port;
    EXPECT_TRUE(fake.requests().empty());
}

TEST(AmbervaleListenPortHygieneTests, ListeningPIDsToleratesUntidyOutput) {
    FakeProcessRunner fake;
    fake.respond(lsofArgv(2222), output("  4242 \n\n\t+4243\r\nabc\n1\n0\n-7\n12x\n99999999999\n4244"));
    EXPECT_EQ(Hygiene::listeningPIDs(2222, fake), (std::vector<pid_t>{4242, 4243, 4244}));
}

TEST(AmbervaleListenPortHygieneTests, ToolsThatFailOrWriteNonUTF8CountAsSilent) {
    FakeProcessRunner fake;  // lsof for 2222 cannot be started: no scripted answer
    EXPECT_TRUE(Hygiene::listeningPIDs(2222, fake).empty());
    fake.respond(lsofArgv(2223), output("4242\n\xff\xfe\n"));
    EXPECT_TRUE(Hygiene::listeningPIDs(2223, fake).empty());

    // ps silent: the command falls back to the pid and nothing is auto-safe.
    fake.respond(lsofArgv(2224), output("4242\n"));
    EXPECT_EQ(Hygiene::holders(2224, fake), (std::vector<Holder>{{4242, "pid 4242", 2224, false}}));
}

TEST(AmbervaleListenPortHygieneTests, HoldersDescribeEachListener) {
    FakeProcessRunner fake;
    fake.respond(lsofArgv(2222), output(std::to_string(::getpid()) + "\n900\n901\n"));
    scriptProcess(fake, 900, " zsh\n", "    1\n");
    scriptProcess(fake, 901, "/usr/bin/python3\n", "1\n");
    auto found = Hygiene::holders(2222, fake);
    // This process is never its own port's holder.
    ASSERT_EQ(found, (std::vector<Holder>{{900, "zsh", 2222, true}, {901, "/usr/bin/python3", 2222, false}}));
    EXPECT_EQ(found[0].summary(), "zsh (pid 900) on :2222");
    EXPECT_EQ(found[0].id(), "2222-900");
}

TEST(AmbervaleListenPortHygieneTests, AutoSafeOnlyForOrphanedShells) {
    struct Case {
        std::string command;
        std::optional<pid_t> parent;
        bool autoSafe;
    };
    const Case cases[] = {
        {"zsh", 1, true},          {"bash", 1, true},        {"sh", 1, true},
        {"/bin/ZSH", 1, true},     {"/usr/local/bin/bash", 1, true},
        {"zsh", 2, false},         {"zsh", std::nullopt, false}, {"zsh", 0, false},
        {"zsh5", 1, false},        {"zshell", 1, false},     {"dash", 1, false},
        {"python3", 1, false},     {"pid 77", 1, false},     {"", 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hygiene::isAutoSafe(c.command, c.parent), c.autoSafe)
            << c.command << " parent " << (c.parent ? std::to_string(*c.parent) : "none");
    }
}

TEST(AmbervaleListenPortHygieneTests, HoldersOfPortsMergesAProcessOverItsPortsAndSorts) {
    FakeProcessRunner fake;
    fake.respond(lsofArgv(27821), output("700\n500\n"));
    fake.respond(lsofArgv(2222), output("600\n"));
    fake.respond(lsofArgv(27822), output("500\n"));
    scriptProcess(fake, 500, "bash", "1");
    scriptProcess(fake, 600, "sh", "1");
    scriptProcess(fake, 700, "sshd", "1");
    auto merged = Hygiene::holdersOfPorts({27822, 2222, 27821, 2222}, fake);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0], (Holder{600, "sh", 2222, true}));
    EXPECT_EQ(merged[1].pid, 700);
    // pid 500 listens on two ports and is listed once.
    EXPECT_EQ(merged[2].pid, 500);
    EXPECT_EQ(merged[2].command, "bash");
    EXPECT_TRUE(merged[2].port == 27821 || merged[2].port == 27822);
    EXPECT_TRUE(merged[2].autoSafe);
    EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(), [](const Holder& a, const Holder& b) {
        return a.port != b.port ? a.port < b.port : a.pid < b.pid;
    }));
}

TEST(AmbervaleListenPortHygieneTests, MergedProcessIsAutoSafeOnlyWhenEverySightingIs) {
    FakeProcessRunner fake;
    fake.respond(lsofArgv(2222), output("500\n"));
    fake.respond(lsofArgv(2223), output("500\n"));
    int psCalls = 0;
    // The process's parent changes between the two looks.
    fake.respond({"ps", "-p", "500", "-o", "comm="}, output("zsh"));
    fake.respond({"ps", "-p", "500", "-o", "ppid="}, [&](const ProcessRequest&) {
        return output(++psCalls == 1 ? "1" : "4000");
    });
    auto merged = Hygiene::holdersOfPorts({2222, 2223}, fake);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_FALSE(merged[0].autoSafe);
}

TEST(AmbervaleListenPortHygieneTests, FreeListenPortNeverTouchesItselfOrInit) {
    LogCapture log;
    FakeProcessRunner fake;
    fake.setFallback([](const ProcessRequest& request) { return output(request.argv[5] + "\n"); });
    Hygiene::freeListenPort({::getpid(), 1, 0, -4, ::getpid()}, fake);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(log.text().find("port hygiene"), std::string::npos);
}

using test::SpawnedChild;

// A listener on 127.0.0.1 with an OS-chosen port that announces the port
// and waits to be stopped; with ignoreTERM it survives SIGTERM.
std::vector<std::string> pythonListener(bool ignoreTERM) {
    std::string script =
        "import signal, socket\n"
        "if " + std::string(ignoreTERM ? "True" : "False") + ": signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
        "print(s.getsockname()[1], flush=True)\n"
        "while True: signal.pause()\n";
    return {"/usr/bin/python3", "-c", script};
}

// A /bin/sh (command "sh") that holds a listening socket on 127.0.0.1 and
// waits at a FIFO nobody opens. The shell itself prints "<its pid> <port>",
// so the line arrives only once it has replaced python. With orphan, python
// double-forks so that the shell is adopted by the system's reaper.
std::vector<std::string> shellListener(bool orphan, const std::filesystem::path& fifo) {
    std::string script =
        "import os, socket\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
        "def shell():\n"
        "    os.set_inheritable(s.fileno(), True)\n"
        "    null = os.open('/dev/null', os.O_RDWR)\n"
        "    os.dup2(null, 0); os.dup2(null, 2)\n"
        "    line = 'echo $$ %d; exec >/dev/null; read line < " + fifo.string() + "' % s.getsockname()[1]\n"
        "    os.execv('/bin/sh', ['sh', '-c', line])\n"
        "if " + std::string(orphan ? "True" : "False") + ":\n"
        "    middle = os.fork()\n"
        "    if middle == 0:\n"
        "        if os.fork() == 0: shell()\n"
        "        os._exit(0)\n"
        "    os.waitpid(middle, 0)\n"
        "else:\n"
        "    shell()\n";
    return {"/usr/bin/python3", "-c", script};
}

// Waits for any process (not only a child) to end, through a pidfd.
class ProcessWatch {
public:
    explicit ProcessWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    bool endsWithin(std::chrono::milliseconds limit) const {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
    }
    bool hasEnded() const { return endsWithin(0ms); }

private:
    int fd_;
};

// The parent pid from /proc/<pid>/stat (the field after the state, which
// follows the command in parentheses).
pid_t parentOf(pid_t pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

bool hasTool(const char* path) { return ::access(path, X_OK) == 0; }

TEST(AmbervaleListenPortHygieneTests, OrphanShellIsStoppedAndAnyOtherHolderOnlyReported) {
    if (!hasTool("/usr/bin/python3") || !ProcessRunner::findExecutable("lsof", "/usr/bin:/usr/sbin:/bin")) {
        GTEST_SKIP() << "needs /usr/bin/python3 and lsof";
    }
    LogCapture log;
    test::TempDir dir;
    auto fifo = dir / "never-opened";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    SpawnedChild starter(shellListener(true, fifo));
    std::istringstream orphanLine(starter.readLine());
    pid_t orphan = 0;
    int orphanPort = 0;
    orphanLine >> orphan >> orphanPort;
    ASSERT_GT(orphan, 1);
    ASSERT_NE(orphan, starter.pid());
    ASSERT_TRUE(WIFEXITED(starter.reap()));  // the shell's first parent was gone before this
    ProcessWatch orphanWatch(orphan);
    ASSERT_TRUE(orphanWatch.valid());
    struct Cleanup {
        pid_t pid;
        ~Cleanup() { ::kill(pid, SIGKILL); }
    } cleanup{orphan};

    SpawnedChild child(shellListener(false, fifo));
    std::istringstream childLine(child.readLine());
    pid_t childShell = 0;
    int childPort = 0;
    childLine >> childShell >> childPort;
    ASSERT_EQ(childShell, child.pid());

    // The shell holds the socket once it has exec'd; lsof must see sh, not python.
    auto before = Hygiene::holdersOfPorts({orphanPort, childPort});
    ASSERT_EQ(before.size(), 2u) << "holders seen: " << before.size();
    const pid_t adopter = parentOf(orphan);
    if (adopter != 1) {
        // A subreaper (systemd --user, a container's init) adopts orphans here,
        // so nothing on this machine is an orphan by the parent-1 rule.
        for (const Holder& holder : before) EXPECT_FALSE(holder.autoSafe) << holder.summary();
        GTEST_SKIP() << "orphans are adopted by pid " << adopter << ", not pid 1";
    }
    for (const Holder& holder : before) {
        EXPECT_EQ(holder.command, "sh");
        EXPECT_EQ(holder.autoSafe, holder.pid == orphan) << holder.summary();
    }

    EXPECT_EQ(Hygiene::reclaimAutoSafe({orphanPort, childPort}), 1);
    EXPECT_TRUE(orphanWatch.endsWithin(30s));
    EXPECT_TRUE(Hygiene::holders(orphanPort).empty());
    auto after = Hygiene::holdersOfPorts({orphanPort, childPort});
    EXPECT_EQ(after, (std::vector<Holder>{{childShell, "sh", childPort, false}}));
    EXPECT_EQ(::kill(childShell, 0), 0) << "the non-orphan holder was stopped";

    std::string lines = log.text();
    EXPECT_NE(lines.find("[ssh] port hygiene SIGTERM pid=" + std::to_string(orphan)), std::string::npos);
    EXPECT_EQ(lines.find("pid=" + std::to_string(childShell)), std::string::npos);
}

TEST(AmbervaleListenPortHygieneTests, HolderThatIgnoresSIGTERMGetsSIGKILL) {
    if (!hasTool("/usr/bin/python3") || !ProcessRunner::findExecutable("lsof", "/usr/bin:/usr/sbin:/bin")) {
        GTEST_SKIP() << "needs /usr/bin/python3 and lsof";
    }
    LogCapture log;
    SpawnedChild stubborn(pythonListener(true));
    SpawnedChild polite(pythonListener(false));
    int stubbornPort = std::stoi(stubborn.readLine());
    int politePort = std::stoi(polite.readLine());
    auto holders = Hygiene::holdersOfPorts({stubbornPort, politePort});
    ASSERT_EQ(holders.size(), 2u);

    Hygiene::freeListenPort({stubborn.pid(), polite.pid()});

    int stubbornStatus = stubborn.reap();
    int politeStatus = polite.reap();
    ASSERT_TRUE(WIFSIGNALED(stubbornStatus));
    EXPECT_EQ(WTERMSIG(stubbornStatus), SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(politeStatus));
    EXPECT_EQ(WTERMSIG(politeStatus), SIGTERM);
    std::string lines = log.text();
    const std::string s = std::to_string(stubborn.pid());
    const std::string p = std::to_string(polite.pid());
    EXPECT_NE(lines.find("[ssh] port hygiene SIGTERM pid=" + s), std::string::npos);
    EXPECT_NE(lines.find("[ssh] port hygiene SIGKILL pid=" + s), std::string::npos);
    EXPECT_NE(lines.find("[ssh] port hygiene SIGTERM pid=" + p), std::string::npos);
}

TEST(AmbervaleListenPortHygieneTests, PidThatNoLongerListensIsLeftAlone) {
    // The pid was a holder when the owner was asked; by the time they agree
    // it belongs to a process that listens on nothing.
    LogCapture log;
    SpawnedChild bystander({"/bin/sh", "-c", "echo ready; exec sleep 1000"});
    ASSERT_EQ(bystander.readLine(), "ready");
    FakeProcessRunner fake;
    fake.setFallback([](const ProcessRequest&) { return output(""); });

    Hygiene::freeListenPort({bystander.pid()}, fake);

    EXPECT_EQ(::waitpid(bystander.pid(), nullptr, WNOHANG), 0) << "the bystander was signalled";
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].argv,
              (std::vector<std::string>{"lsof", "-t", "-nP", "-a", "-p", std::to_string(bystander.pid()), "-iTCP",
                                        "-sTCP:LISTEN"}));
    std::string lines = log.text();
    EXPECT_EQ(lines.find("SIGTERM"), std::string::npos);
    EXPECT_NE(lines.find("port hygiene skip pid=" + std::to_string(bystander.pid())), std::string::npos);
}

}  // namespace
}  // namespace velto
