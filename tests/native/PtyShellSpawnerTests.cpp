#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "native/PtyShellSpawner.hpp"
#include "platform/DescriptorLimit.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        // As the host opens them: no other child may inherit them.
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    ~Terminal() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    std::string slavePath() const { return ::ptsname(master); }
};

// Keeps argument and environment texts alive for the spawn.
struct Vector {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    explicit Vector(std::vector<std::string> values) : texts(std::move(values)) {
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    char* const* data() { return pointers.data(); }
};

// Reads the master until `expected` has appeared `times` times or 20 s passed.
bool readUntil(int master, const std::string& expected, int times = 1) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto count = [&] {
        int n = 0;
        for (auto at = seen.find(expected); at != std::string::npos; at = seen.find(expected, at + 1)) ++n;
        return n;
    };
    while (count() < times) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Starts cat on the terminal and waits until it runs cat itself (the terminal
// echoes a line at once; cat's own copy proves the exec is done).
pid_t startCat(Terminal& terminal, const char* workingDirectory, Vector& environment) {
    Vector argv({"cat"});
    pid_t pid = spawnPtyShell(terminal.slave, terminal.master, workingDirectory, argv.data(), environment.data(),
                              "/bin/cat");
    if (pid <= 0) return pid;
    const std::string line = "ping\n";
    if (::write(terminal.master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
    if (!readUntil(terminal.master, "ping\r\n", 2)) return -1;
    return pid;
}

std::set<int> openDescriptors(pid_t pid) {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

std::string linkTarget(const std::string& path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

// Fields of /proc/<pid>/stat after the command name: state is field 3.
std::vector<std::string> statFields(pid_t pid) {
    std::string text = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields{"pid", "comm"};
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::string statusLine(pid_t pid, const std::string& key) {
    std::istringstream lines(test::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
    }
    return "";
}

std::vector<std::string> environmentOf(pid_t pid) {
    std::string text = test::readFile("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        entries.push_back(text.substr(start, end - start));
    }
    return entries;
}

int killAndWait(pid_t pid) {
    ::kill(pid, SIGKILL);
    return waitExitStatus(pid);
}

// The host raises its own soft descriptor limit at start; a terminal's
// program gets back the one the host found, while the host keeps its own.
TEST(PtyShellSpawner, ChildGetsTheSoftDescriptorLimitFoundAtStart) {
    if (!test::lowerSoftDescriptorLimit(1000)) GTEST_SKIP() << "the hard descriptor limit is too low to lower";
    DescriptorLimit::raiseToHardLimit();
    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    ASSERT_GT(raised.rlim_cur, 1000u);
    test::TempDir folder;
    Terminal terminal;
    Vector environment({"TERM=dumb"});
    const pid_t pid = startCat(terminal, folder.path().c_str(), environment);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test::softDescriptorLimitOf(pid), "1000");
    EXPECT_EQ(test::softDescriptorLimitOf(::getpid()), std::to_string(raised.rlim_cur));
    killAndWait(pid);
}

TEST(PtyShellSpawner, ChildLeadsASessionOnTheTerminalWithOnlyItsStandardStreams) {
    test::TempDir folder;
    Terminal terminal;
    // A descriptor that is not close-on-exec and numbered far above the
    // usual range must not reach the child either.
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur <= 5001 && limit.rlim_max > 5001) {
        limit.rlim_cur = 5002;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int high = ::fcntl(terminal.master, F_DUPFD, 5000);  // -1 when the limit is lower
    int inherited = ::open("/dev/null", O_RDONLY);  // not close-on-exec

    // What the host's own threads may have set: blocked and ignored signals.
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    struct sigaction ignore {}, previousPipe {}, previousQuit {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
    ::sigaction(SIGQUIT, &ignore, &previousQuit);

    Vector environment({"ONLY=this", "TERM=dumb"});
    pid_t pid = startCat(terminal, folder.path().c_str(), environment);

    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::sigaction(SIGQUIT, &previousQuit, nullptr);
    ::close(inherited);
    if (high >= 0) ::close(high);
    ASSERT_GT(pid, 0);

    EXPECT_EQ(openDescriptors(pid), (std::set<int>{0, 1, 2}));
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), terminal.slavePath());
    }
    auto fields = statFields(pid);
    ASSERT_GT(fields.size(), 8u);
    const std::string self = std::to_string(pid);
    EXPECT_EQ(fields[4], self) << "process group";
    EXPECT_EQ(fields[5], self) << "session";
    EXPECT_NE(fields[6], "0") << "controlling terminal";
    EXPECT_EQ(fields[7], self) << "terminal's foreground group";
    EXPECT_EQ(statusLine(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusLine(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(linkTarget("/proc/" + self + "/cwd"), folder.path().string());
    EXPECT_EQ(environmentOf(pid), (std::vector<std::string>{"ONLY=this", "TERM=dumb"}));
    if (high < 0) std::cout << "note: no descriptor above 5000 could be opened here\n";

    EXPECT_EQ(killAndWait(pid), 9) << "SIGKILL decodes to the signal's number";
}

TEST(PtyShellSpawner, EmptyOrMissingWorkingDirectoryKeepsTheHostsDirectory) {
    const std::string hostDirectory = std::filesystem::current_path().string();
    for (const char* directory : {"", "/nonexistent/velto-folder"}) {
        Terminal terminal;
        Vector environment({});
        pid_t pid = startCat(terminal, directory, environment);
        ASSERT_GT(pid, 0) << directory;
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/cwd"), hostDirectory) << directory;
        killAndWait(pid);
    }
}

TEST(PtyShellSpawner, SlaveAlreadyOnAStandardDescriptorStaysOpenInTheChild) {
    Terminal terminal;
    int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(::dup3(terminal.slave, 0, O_CLOEXEC), 0);
    Vector argv({"cat"});
    Vector environment({});
    pid_t pid = spawnPtyShell(0, terminal.master, nullptr, argv.data(), environment.data(), "/bin/cat");
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::write(terminal.master, "pong\n", 5), 5);
    ASSERT_TRUE(readUntil(terminal.master, "pong\r\n", 2));
    EXPECT_EQ(openDescriptors(pid), (std::set<int>{0, 1, 2}));
    EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/fd/0"), terminal.slavePath());
    killAndWait(pid);
}

TEST(PtyShellSpawner, ExitCodesAndFailuresDecodeAsTheHostReportsThem) {
    struct Case {
        const char* program;
        std::vector<std::string> argv;
        int expected;
    };
    const std::vector<Case> cases = {
        {"/bin/sh", {"sh", "-c", "exit 3"}, 3},
        {"/bin/sh", {"sh", "-c", "exit 0"}, 0},
        {"/bin/sh", {"sh", "-c", "kill -TERM $$"}, SIGTERM},
        {"/nonexistent/velto-shell", {"zsh", "-il"}, 127},
    };
    for (const auto& item : cases) {
        Terminal terminal;
        Vector argv(item.argv);
        Vector environment({});
        pid_t pid = spawnPtyShell(terminal.slave, terminal.master, nullptr, argv.data(), environment.data(),
                                  item.program);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExitStatus(pid), item.expected) << item.argv.back();
    }
}

TEST(PtyShellSpawner, WaitingForSomethingThatIsNoChildFails) {
    EXPECT_EQ(waitExitStatus(1), -1);
    EXPECT_EQ(waitExitStatus(::getpid()), -1);
}

TEST(PtyShellSpawner, DecodesRawStatuses) {
    EXPECT_EQ(decodeWaitStatus(0x0300), 3);
    EXPECT_EQ(decodeWaitStatus(0x8B), SIGSEGV) << "a core dump flag is no part of the signal";
    EXPECT_EQ(decodeWaitStatus(0x137F), 0x137F) << "a stopped process is reported raw";
}

}  // namespace
}  // namespace velto
