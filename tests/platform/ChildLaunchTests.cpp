#include "platform/ChildLaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Argument or environment texts kept alive for a start.
struct LaunchTexts {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    explicit LaunchTexts(std::vector<std::string> values) : texts(std::move(values)) {
        for (auto& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    char* const* data() { return pointers.data(); }
};

int endedStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The pids of this process's children, ended ones not yet collected too.
std::set<pid_t> childrenOfThisProcess() {
    std::set<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream listed(test::readFile(task.path() / "children"));
        for (pid_t pid; listed >> pid;) children.insert(pid);
    }
    return children;
}

std::string statusField(pid_t pid, const std::string& key) {
    for (const auto& line : test::splitLines(test::readFile("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.rfind(key + ":\t", 0) == 0) return line.substr(key.size() + 2);
    }
    return "";
}

std::string signalBits(std::initializer_list<int> signals) {
    unsigned long long bits = 0;
    for (const int signal : signals) bits |= 1ULL << (signal - 1);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", bits);
    return text;
}

std::set<int> descriptorsOf(pid_t pid) {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

std::string linkOf(pid_t pid, const std::string& name) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + name, error).string();
}

// A child whose program stops itself once it runs, kept stopped while the
// case looks at it in /proc, then killed and collected. start() answers when
// the exec has let go of the host's memory (CLONE_VFORK), which is before the
// kernel has finished it: the new program's environment, for one, is not yet
// in place. The program's own stop comes after all that, so what /proc shows
// then is the program's own state. sh runs no other program and opens nothing
// for a -c script.
struct StoppedChild {
    pid_t pid = -1;
    int started = -1;
    bool stopped = false;
    StoppedChild(const ChildLaunch& launch, std::vector<std::string> environment = {"ONLY=this"}) {
        LaunchTexts argv({"/bin/sh", "-c", "kill -STOP $$"});
        LaunchTexts envp(std::move(environment));
        started = launch.start(pid, "/bin/sh", argv.data(), envp.data());
        if (started != 0) return;
        int status = 0;
        while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        stopped = WIFSTOPPED(status);
    }
    ~StoppedChild() {
        // A program that ended was collected by the wait above.
        if (started != 0 || !stopped) return;
        ::kill(pid, SIGKILL);
        endedStatus(pid);
    }
};

// The caller's signal state a host may have: blocked and ignored signals.
class HostSignalState {
public:
    HostSignalState() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &pipe_);
        ::sigaction(SIGQUIT, &ignore, &quit_);
    }
    ~HostSignalState() {
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        ::sigaction(SIGPIPE, &pipe_, nullptr);
        ::sigaction(SIGQUIT, &quit_, nullptr);
    }

private:
    sigset_t mask_{};
    struct sigaction pipe_ {}, quit_ {};
};

TEST(ChildLaunch, ChildGetsItsStreamsEnvironmentAndNothingElseOpen) {
    test::TempDir folder;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const int error = ::open((folder / "errors").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Neither close-on-exec, one far above the usual range: neither may reach the child.
    const int plain = ::open("/dev/null", O_RDONLY);
    const int high = ::fcntl(plain, F_DUPFD, 900);
    ASSERT_GE(high, 0);
    ChildLaunch launch;
    launch.stream(0, input[0]).nullStream(1, O_WRONLY).stream(2, error);
    {
        StoppedChild child(launch);
        ASSERT_EQ(child.started, 0);
        ASSERT_TRUE(child.stopped) << "the program ended before it stopped itself";
        EXPECT_EQ(descriptorsOf(child.pid), (std::set<int>{0, 1, 2}));
        EXPECT_EQ(linkOf(child.pid, "fd/0"), linkOf(::getpid(), "fd/" + std::to_string(input[0])));
        EXPECT_EQ(linkOf(child.pid, "fd/1"), "/dev/null");
        EXPECT_EQ(linkOf(child.pid, "fd/2"), (folder / "errors").string());
        EXPECT_EQ(test::readFile("/proc/" + std::to_string(child.pid) + "/environ"), std::string("ONLY=this\0", 10));
    }
    for (const int fd : {input[0], input[1], error, plain, high}) ::close(fd);
}

TEST(ChildLaunch, ChildJoinsTheGroupItIsGiven) {
    struct Case {
        const char* name;
        ChildLaunch::Group group;
        std::function<bool(pid_t)> holds;
    };
    const std::vector<Case> cases{
        {"inherited", ChildLaunch::Group::inherited,
         [](pid_t pid) { return ::getpgid(pid) == ::getpgid(0) && ::getsid(pid) == ::getsid(0); }},
        {"own", ChildLaunch::Group::own,
         [](pid_t pid) { return ::getpgid(pid) == pid && ::getsid(pid) == ::getsid(0); }},
        {"session", ChildLaunch::Group::session,
         [](pid_t pid) { return ::getpgid(pid) == pid && ::getsid(pid) == pid; }},
    };
    for (const auto& item : cases) {
        ChildLaunch launch;
        launch.group(item.group);
        StoppedChild child(launch);
        ASSERT_EQ(child.started, 0) << item.name;
        ASSERT_TRUE(child.stopped) << item.name << ": the program ended before it stopped itself";
        EXPECT_TRUE(item.holds(child.pid)) << item.name;
    }
}

// Whatever the starting thread blocked, the child's mask is empty; the
// signals chosen lose the host's ignore, the others keep it across exec.
TEST(ChildLaunch, ChildStartsWithAnEmptyMaskAndTheChosenSignalsAtTheirDefault) {
    sigset_t onlyPipe;
    sigemptyset(&onlyPipe);
    sigaddset(&onlyPipe, SIGPIPE);
    struct Case {
        const char* name;
        std::function<void(ChildLaunch&)> choose;
        std::string ignored;
    };
    const std::vector<Case> cases{
        {"all", [](ChildLaunch& launch) { launch.allSignalsDefault(); }, signalBits({})},
        {"SIGPIPE", [&](ChildLaunch& launch) { launch.defaultSignals(onlyPipe); }, signalBits({SIGQUIT})},
        {"none", [](ChildLaunch&) {}, signalBits({SIGPIPE, SIGQUIT})},
    };
    HostSignalState host;
    for (const auto& item : cases) {
        ChildLaunch launch;
        item.choose(launch);
        StoppedChild child(launch);
        ASSERT_EQ(child.started, 0) << item.name;
        ASSERT_TRUE(child.stopped) << item.name << ": the program ended before it stopped itself";
        EXPECT_EQ(statusField(child.pid, "SigBlk"), signalBits({})) << item.name;
        EXPECT_EQ(statusField(child.pid, "SigIgn"), item.ignored) << item.name;
    }
}

TEST(ChildLaunch, ChildRunsInTheFolderItIsGivenOrFailsWithoutOne) {
    test::TempDir folder;
    const std::string missing = (folder / "missing").string();
    struct Case {
        const char* name;
        std::function<void(ChildLaunch&)> choose;
        int started;
        std::string directory;
    };
    const std::vector<Case> cases{
        {"given", [&](ChildLaunch& launch) { launch.directory(folder.path().string()); }, 0, folder.path().string()},
        {"missing", [&](ChildLaunch& launch) { launch.directory(missing); }, ENOENT, ""},
        {"missing if present", [&](ChildLaunch& launch) { launch.directoryIfPresent(missing); }, 0,
         fs::current_path().string()},
    };
    for (const auto& item : cases) {
        ChildLaunch launch;
        item.choose(launch);
        const auto before = childrenOfThisProcess();
        StoppedChild child(launch);
        EXPECT_EQ(child.started, item.started) << item.name;
        if (child.started == 0) {
            ASSERT_TRUE(child.stopped) << item.name << ": the program ended before it stopped itself";
            EXPECT_EQ(linkOf(child.pid, "cwd"), item.directory) << item.name;
        } else {
            EXPECT_EQ(childrenOfThisProcess(), before) << item.name << ": the failed child is collected";
        }
    }
}

// Exec as execve answers it, or with a PATH lookup as execvp answers it: a
// missing or denied candidate passes to the next, a denied one is the
// answer when none runs, and a file without a #! line runs in /bin/sh.
TEST(ChildLaunch, ExecAnswersWhatRanOrWhyNothingDid) {
    test::TempDir folder;
    const fs::path denied = folder / "denied";
    const fs::path runs = folder / "runs";
    const fs::path bare = folder / "bare";
    for (const auto& dir : {denied, runs, bare}) fs::create_directory(dir);
    test::writeFile(denied / "velto-tool", "#!/bin/sh\nexit 3\n");
    ::chmod((denied / "velto-tool").c_str(), 0644);
    test::writeFile(runs / "velto-tool", "#!/bin/sh\nexit 4\n");
    ::chmod((runs / "velto-tool").c_str(), 0755);
    test::writeFile(bare / "velto-tool", "exit 5\n");
    ::chmod((bare / "velto-tool").c_str(), 0755);
    struct Case {
        std::string program;
        ChildLaunch::Lookup lookup;
        std::string path;
        int started;
        int status;
    };
    using enum ChildLaunch::Lookup;
    const std::vector<Case> cases{
        {"/nonexistent/velto-tool", exactPath, "", ENOENT, 0},
        {(denied / "velto-tool").string(), exactPath, "", EACCES, 0},
        {(bare / "velto-tool").string(), exactPath, "", ENOEXEC, 0},
        {(runs / "velto-tool").string(), exactPath, "", 0, 4},
        {"velto-tool", searchPATH, folder.path().string(), ENOENT, 0},
        {"velto-tool", searchPATH, denied.string(), EACCES, 0},
        {"velto-tool", searchPATH, denied.string() + ":" + runs.string(), 0, 4},
        {"velto-tool", searchPATH, "/nonexistent::" + runs.string(), 0, 4},
        {"velto-tool", searchPATH, bare.string() + ":" + runs.string(), 0, 5},
        {(bare / "velto-tool").string(), searchPATH, "", 0, 5},
        {"velto-tool", exactPath, runs.string(), ENOENT, 0},
    };
    const char* found = std::getenv("PATH");
    const std::optional<std::string> hostPath = found ? std::optional<std::string>(found) : std::nullopt;
    for (const auto& item : cases) {
        const std::string name = item.program + " on " + item.path;
        ::setenv("PATH", item.path.c_str(), 1);
        LaunchTexts argv({"velto-tool"});
        LaunchTexts envp({});
        const auto before = childrenOfThisProcess();
        pid_t pid = -1;
        const int started = ChildLaunch().start(pid, item.program.c_str(), argv.data(), envp.data(), item.lookup);
        EXPECT_EQ(started, item.started) << name;
        if (started == 0) {
            EXPECT_EQ(endedStatus(pid), item.status) << name;
        } else {
            EXPECT_EQ(childrenOfThisProcess(), before) << name << ": the failed child is collected";
        }
    }
    hostPath ? ::setenv("PATH", hostPath->c_str(), 1) : ::unsetenv("PATH");
}

// A terminal's program is reported as a shell reports one it cannot run.
TEST(ChildLaunch, FailureAsExitStatusAnswersAChildThatEndsWith127) {
    LaunchTexts argv({"velto-tool"});
    LaunchTexts envp({});
    pid_t pid = -1;
    ASSERT_EQ(ChildLaunch().failureAsExitStatus().start(pid, "/nonexistent/velto-tool", argv.data(), envp.data()), 0);
    EXPECT_EQ(endedStatus(pid), 127);
}

// The pid a pidfd holds, as the kernel shows it.
pid_t pidHeldBy(int pidfd) {
    for (const auto& line : test::splitLines(test::readFile("/proc/self/fdinfo/" + std::to_string(pidfd)))) {
        if (line.rfind("Pid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
    }
    return -1;
}

// Field `number` of /proc/<pid>/stat (4: the parent, 6: the session).
long statField(pid_t pid, int number) {
    const std::string text = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int at = 3; at <= number; ++at) rest >> field;
    return std::stol(field);
}

// A detached start leaves the caller nothing to collect, neither the clone
// in between nor the program, which is not its child; the pidfd holds the
// program itself, and a program that cannot run is answered as start()
// answers it.
TEST(ChildLaunch, ADetachedProgramIsNotOursAndItsPidfdHoldsIt) {
    test::TempDir folder;
    struct Case {
        std::string program;
        int started;
    };
    for (const Case& item : {Case{"/bin/sh", 0}, Case{(folder / "missing").string(), ENOENT}}) {
        int input[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ChildLaunch launch;
        // The program runs until its input ends.
        launch.group(ChildLaunch::Group::session).stream(0, input[0]);
        LaunchTexts argv({"sh", "-c", "read line"});
        LaunchTexts envp({});
        const auto before = childrenOfThisProcess();
        pid_t pid = -1;
        UniqueFd pidfd;
        const int started = launch.startDetached(pid, pidfd, item.program.c_str(), argv.data(), envp.data());
        ::close(input[0]);
        EXPECT_EQ(started, item.started) << item.program;
        EXPECT_EQ(childrenOfThisProcess(), before) << item.program;
        if (started == 0) {
            ASSERT_TRUE(pidfd) << item.program;
            EXPECT_EQ(pidHeldBy(pidfd.get()), pid);
            EXPECT_NE(statField(pid, 4), ::getpid()) << "the program is the caller's child";
            EXPECT_EQ(statField(pid, 6), pid) << "the program leads no session of its own";
            ::close(input[1]);
            pollfd ended{pidfd.get(), POLLIN, 0};
            EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "the program did not end with its input";
            EXPECT_EQ(childrenOfThisProcess(), before) << "the ended program is left to the caller";
        } else {
            ::close(input[1]);
            EXPECT_FALSE(pidfd) << item.program;
        }
    }
}

// The child shares the host's memory until exec while the host's other
// threads run on, some of them starting children of their own.
TEST(ChildLaunch, StartsFromManyThreadsAtOnceEachRunTheirOwnProgram) {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::vector<std::thread> idle;
    for (int n = 0; n < 200; ++n) {
        idle.emplace_back([&] {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return done; });
        });
    }
    constexpr int kStarters = 8;
    constexpr int kStartsEach = 8;
    std::vector<int> wrong(kStarters, 0);
    std::vector<std::thread> starters;
    for (int starter = 0; starter < kStarters; ++starter) {
        starters.emplace_back([starter, &wrong] {
            for (int n = 0; n < kStartsEach; ++n) {
                const int code = starter * kStartsEach + n;
                LaunchTexts argv({"sh", "-c", "exit " + std::to_string(code)});
                LaunchTexts envp({});
                pid_t pid = -1;
                ChildLaunch launch;
                launch.allSignalsDefault().nullStream(0, O_RDONLY);
                if (launch.start(pid, "/bin/sh", argv.data(), envp.data()) != 0 || endedStatus(pid) != code) {
                    ++wrong[static_cast<std::size_t>(starter)];
                }
            }
        });
    }
    for (auto& thread : starters) thread.join();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
    for (auto& thread : idle) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kStarters, 0));
}

}  // namespace
}  // namespace velto
