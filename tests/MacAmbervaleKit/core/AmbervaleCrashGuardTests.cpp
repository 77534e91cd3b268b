#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "MacAmbervaleKit/core/AmbervaleCrashGuard.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "native/CrashSignalGuard.hpp"
#include "support/TestSupport.hpp"

extern char** environ;

namespace velto {
namespace {

namespace fs = std::filesystem;
using Guard = AmbervaleCrashGuard;

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- the operations, in this process (no handlers installed) ---------------

class AmbervaleCrashGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As after install(), which asks the logger for the folder.
        fs::create_directories(logs);
        AmbervaleFileLogger::setLogsFolderForTesting(logs);
        setCrashGuardPathsForTesting((logs / "ambervale.log").string(), (logs / "crash.stamp").string());
    }
    void TearDown() override {
        setCrashGuardPathsForTesting("", "");
        AmbervaleFileLogger::setLogsFolderForTesting(temp / "unused");
    }

    std::string logText() {
        AmbervaleFileLogger::logLineSync("flush", "test");
        return test::readFile(logs / "ambervale.log");
    }

    test::TempDir temp;
    fs::path logs = temp / "Logs";
};

TEST_F(AmbervaleCrashGuardTest, FilesLiveInTheLogsFolder) {
    EXPECT_EQ(Guard::crashStampURL(), logs / "crash.stamp");
    EXPECT_EQ(Guard::acceptingFlagURL(), logs / "accepting.flag");
}

TEST_F(AmbervaleCrashGuardTest, AcceptingFlagFollowsAccepting) {
    EXPECT_FALSE(Guard::isAcceptingFlagPresent());
    Guard::setAccepting(true);
    EXPECT_TRUE(Guard::isAcceptingFlagPresent());
    EXPECT_EQ(test::readFile(logs / "accepting.flag"), "1");
    Guard::setAccepting(true);
    Guard::setAccepting(false);
    EXPECT_FALSE(Guard::isAcceptingFlagPresent());
    Guard::setAccepting(false);
    EXPECT_FALSE(Guard::isAcceptingFlagPresent());
}

TEST_F(AmbervaleCrashGuardTest, RecoversOnlyFromACrashUnder120SecondsAgo) {
    constexpr std::int64_t stamp = 1797169593;
    const Date now = Date(std::chrono::seconds(stamp));
    struct Case {
        std::optional<std::string> content;  // absent: no stamp file
        Date at;
        std::optional<std::string> stampText;
    };
    const std::string exact = std::to_string(stamp);
    const Case cases[] = {
        {std::nullopt, now, std::nullopt},
        {exact + "\n", now, exact},
        {exact + "\n", now + std::chrono::milliseconds(119900), exact},
        {exact + "\n", now + std::chrono::seconds(120), std::nullopt},
        {exact + "\n", now - std::chrono::milliseconds(1), std::nullopt},  // in the future
        {" \n+" + exact + " \t\n", now + std::chrono::seconds(5), "+" + exact},
        {"0\n", now, std::nullopt},
        {"-" + exact, now, std::nullopt},
        {"", now, std::nullopt},
        {"17971695x3", now, std::nullopt},
        {exact + " 12", now, std::nullopt},
        {"99999999999999999999999", now, std::nullopt},
        {std::string(5000, ' ') + exact, now, std::nullopt},
        {"\xFF\xFE", now, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("(none)").substr(0, 40));
        fs::create_directories(logs);
        fs::remove(logs / "crash.stamp");
        fs::remove(logs / "ambervale.log");
        if (c.content) test::writeFile(logs / "crash.stamp", *c.content);

        const auto message = Guard::recoverAfterCrash(c.at);

        if (!c.stampText) {
            EXPECT_EQ(message, std::nullopt);
            EXPECT_EQ(logText().find("[recover]"), std::string::npos);
        } else {
            const std::string expected =
                "recovered after crash (stamp=" + *c.stampText + ") — Accepting will resume if it was on";
            EXPECT_EQ(message, expected);
            const std::string log = logText();
            // Once on the calling thread, once through the logger.
            std::size_t copies = 0;
            for (const auto& line : test::splitLines(log)) copies += line.find("[recover] " + expected) != std::string::npos;
            EXPECT_EQ(copies, 2u) << log;
        }
        if (c.content) {
            EXPECT_EQ(test::readFile(logs / "crash.stamp"), *c.content);
        }
    }
}

TEST_F(AmbervaleCrashGuardTest, AStampThatIsNoFileIsNoCrash) {
    ASSERT_EQ(::mkfifo((logs / "crash.stamp").c_str(), 0600), 0);
    EXPECT_EQ(Guard::recoverAfterCrash(), std::nullopt);
    fs::remove(logs / "crash.stamp");
    fs::create_directory(logs / "crash.stamp");
    EXPECT_EQ(Guard::recoverAfterCrash(), std::nullopt);
}

TEST_F(AmbervaleCrashGuardTest, CleanExitRemovesBothFiles) {
    Guard::setAccepting(true);
    test::writeFile(logs / "crash.stamp", std::to_string(unixNow()) + "\n");
    Guard::markCleanExit();
    EXPECT_FALSE(fs::exists(logs / "crash.stamp"));
    EXPECT_FALSE(Guard::isAcceptingFlagPresent());
    EXPECT_EQ(Guard::recoverAfterCrash(), std::nullopt);
    const auto lines = test::splitLines(logText());
    ASSERT_GE(lines.size(), 3u);
    const std::regex cleanExit(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[crash\] clean exit)");
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 3], cleanExit)) << lines[lines.size() - 3];
    EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], cleanExit)) << lines[lines.size() - 2];
}

TEST_F(AmbervaleCrashGuardTest, CatchingExceptionAnswersTheMessage) {
    EXPECT_EQ(Guard::catchingException([] {}), std::nullopt);
    EXPECT_EQ(Guard::catchingException([] { throw std::runtime_error("posix_spawn failed"); }),
              "posix_spawn failed");
    // Cut to 511 bytes in the middle of a two-byte character.
    std::string long_(150, 'x');
    for (int i = 0; i < 300; ++i) long_ += "\xC3\xA9";
    const auto cut = Guard::catchingException([&] { throw std::runtime_error(long_); });
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, long_.substr(0, 510) + "\xEF\xBF\xBD");
    EXPECT_NE(logText().find("[crash] swallowed std::runtime_error — posix_spawn failed\n"), std::string::npos);
}

// ---- a real host process that crashes ---------------------------------------

struct HostRun {
    std::vector<pid_t> launches;
    std::map<pid_t, int> statuses;
    std::vector<std::string> output;
    std::vector<std::vector<std::string>> arguments;  // per launch, from the marker file
    std::vector<std::string> crashLines;              // "[crash] ..." lines of the log
    std::string log;
    std::optional<std::string> stamp;
    std::int64_t startedAt = 0, endedAt = 0;
};

// While it lives, orphaned descendants are adopted by this process instead
// of init; other tests in this process expect init again afterwards.
struct Subreaper {
    Subreaper() {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot become a subreaper");
    }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

// Runs crash_guard_host in a temporary HOME with its standard output on a
// pipe. Every launch, relaunched ones included, inherits that pipe, so its end
// of file says that all of them have ended; this process is their subreaper,
// so it can collect every exit status.
class CrashingHost {
public:
    CrashingHost() { inherited = temp / "inherited.txt"; test::writeFile(inherited, "fd 9"); }

    fs::path logs() const { return temp / "home" / ".local" / "share" / "VeltoMacAmbervale" / "Logs"; }
    fs::path home() const { return temp / "home"; }

    void writeStamp(const std::string& content) {
        fs::create_directories(logs());
        test::writeFile(logs() / "crash.stamp", content);
    }

    HostRun run(const std::string& plan, const std::vector<std::string>& extra = {}) {
        HostRun result;
        const std::string program = std::string(VELTO_BINARY_DIR) + "/tests/programs/crash_guard_host";
        if (::access(program.c_str(), X_OK) != 0) throw std::runtime_error("not built: " + program);
        Subreaper subreaper;
        fs::create_directories(home());

        std::vector<std::string> arguments = {program, marker.string(), plan};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = {"HOME=" + home().string()};
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            if (variable.rfind("HOME=", 0) != 0 && variable.rfind("XDG_", 0) != 0) environment.push_back(variable);
        }
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);

        int output[2];
        if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const int extraFile = ::open(inherited.c_str(), O_RDONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, (temp / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, extraFile, 9);
        posix_spawn_file_actions_addchdir_np(&actions, home().c_str());
        result.startedAt = unixNow();
        pid_t first = 0;
        const int spawned = ::posix_spawn(&first, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        ::close(extraFile);
        if (spawned != 0) throw std::runtime_error("spawn failed");

        const std::string text = readUntilEveryLaunchHasEnded(output[0]);
        ::close(output[0]);
        result.endedAt = unixNow();
        result.output = test::splitLines(text);
        for (const auto& line : result.output) {
            if (line.rfind("launch ", 0) == 0) result.launches.push_back(std::stoi(line.substr(7)));
        }
        if (result.launches.empty() || result.launches.front() != first) throw std::runtime_error("no launch seen");
        collectStatuses(result);

        for (const auto& line : test::splitLines(test::readFile(marker))) {
            const std::size_t tab = line.find('\t');
            std::vector<std::string> launchArguments;
            std::string rest = line.substr(tab + 1) + "\x1f";
            for (std::size_t start = 0, end; (end = rest.find('\x1f', start)) != std::string::npos; start = end + 1) {
                launchArguments.push_back(rest.substr(start, end - start));
            }
            result.arguments.push_back(launchArguments);
        }
        result.log = test::readFile(logs() / "ambervale.log");
        for (const auto& line : test::splitLines(result.log)) {
            if (line.rfind("[crash] ", 0) == 0) result.crashLines.push_back(line);
        }
        if (fs::exists(logs() / "crash.stamp")) result.stamp = test::readFile(logs() / "crash.stamp");
        return result;
    }

    std::string stderrText() const { return test::readFile(temp / "stderr.txt"); }

    test::TempDir temp;
    fs::path marker = temp / "launches of 'the' host.txt";
    fs::path inherited;

private:
    static std::string readUntilEveryLaunchHasEnded(int fd) {
        // A bound for a broken guard, not a synchronisation: healthy runs end
        // within a second or two.
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + seconds(120);
        std::string text;
        for (;;) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("host processes still running after 120 s: " + text);
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                throw std::runtime_error("poll");
            }
            char chunk[4096];
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got == 0) return text;
            if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
        }
    }

    static void collectStatuses(HostRun& result) {
        std::set<pid_t> pending(result.launches.begin(), result.launches.end());
        while (!pending.empty()) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, 0);
            if (pid < 0 && errno == EINTR) continue;
            if (pid < 0) throw std::runtime_error("a launch was not reaped");
            result.statuses[pid] = status;
            pending.erase(pid);
        }
    }
};

int exitCode(const HostRun& run, std::size_t launch) {
    const int status = run.statuses.at(run.launches.at(launch));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

std::int64_t stampValue(const HostRun& run) {
    if (!run.stamp) return 0;
    EXPECT_EQ(run.stamp->back(), '\n');
    return std::stoll(*run.stamp);
}

constexpr const char* kInstalled =
    "[crash] guard installed (SIGPIPE ignored; fatal signals + uncaught exceptions log+relaunch)";
constexpr const char* kRelaunch = "[crash] scheduling relaunch";
constexpr const char* kLoop = "[crash] crash loop (<45s), not relaunching";

TEST(AmbervaleCrashGuardProcess, ACrashRelaunchesOnceAndASecondCrashWithin45SecondsDoesNot) {
    const std::string uncaught = "[crash] uncaught std::runtime_error — deliberate failure";
    struct Case {
        std::string plan;
        int status;
        std::vector<std::string> lines;  // "[crash]" lines of both launches, "*" ends a prefix match
    };
    const Case cases[] = {
        {"segv", 139,
         {kInstalled, "[crash] fatal signal 11", kRelaunch, kInstalled, "[crash] fatal signal 11", kLoop}},
        {"throw", 134,
         {kInstalled, uncaught + "*", kRelaunch, "[crash] fatal signal 6", kLoop, kInstalled, uncaught + "*", kLoop,
          "[crash] fatal signal 6", kLoop}},
        {"thread-throw", 134,
         {kInstalled, uncaught + "*", kRelaunch, "[crash] fatal signal 6", kLoop, kInstalled, uncaught + "*", kLoop,
          "[crash] fatal signal 6", kLoop}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        CrashingHost host;
        // Arguments a shell would mangle reach the relaunched host unchanged.
        const std::vector<std::string> extra = {"two words", "it's", "$(touch injected)", "; touch injected2", "",
                                                "*"};
        const HostRun run = host.run(c.plan, extra);

        ASSERT_EQ(run.launches.size(), 2u) << host.stderrText();
        EXPECT_EQ(exitCode(run, 0), c.status);
        EXPECT_EQ(exitCode(run, 1), c.status);
        ASSERT_EQ(run.arguments.size(), 2u);
        EXPECT_EQ(run.arguments[1], run.arguments[0]);
        EXPECT_EQ(run.arguments[0].size(), 2 + extra.size());
        EXPECT_FALSE(fs::exists(host.home() / "injected"));
        EXPECT_FALSE(fs::exists(host.home() / "injected2"));

        ASSERT_EQ(run.crashLines.size(), c.lines.size()) << run.log;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const std::string& expected = c.lines[i];
            if (expected.back() == '*') {
                EXPECT_EQ(run.crashLines[i].rfind(expected.substr(0, expected.size() - 1), 0), 0u) << run.crashLines[i];
            } else {
                EXPECT_EQ(run.crashLines[i], expected);
            }
        }
        // The stamp is the first crash's: the second one, inside the window, left it alone.
        EXPECT_GE(stampValue(run), run.startedAt);
        EXPECT_LE(stampValue(run), run.endedAt);
    }
}

TEST(AmbervaleCrashGuardProcess, UncaughtExceptionNamesTheThrowingCode) {
    CrashingHost host;
    const HostRun run = host.run("throw");
    ASSERT_GE(run.crashLines.size(), 2u);
    // The first frame below the C++ runtime is in the host program itself.
    EXPECT_NE(run.crashLines[1].find("crash_guard_host"), std::string::npos) << run.crashLines[1];
}

TEST(AmbervaleCrashGuardProcess, ACrashSoonAfterAStampedOneIsNotRelaunched) {
    CrashingHost host;
    const std::string stamp = std::to_string(unixNow() - 10) + "\n";
    host.writeStamp(stamp);
    const HostRun run = host.run("segv,report");
    ASSERT_EQ(run.launches.size(), 1u) << host.stderrText();
    EXPECT_EQ(exitCode(run, 0), 139);
    EXPECT_EQ(run.crashLines, (std::vector<std::string>{kInstalled, "[crash] fatal signal 11", kLoop}));
    EXPECT_EQ(run.stamp, stamp);
}

TEST(AmbervaleCrashGuardProcess, OldFutureOrUnreadableStampsDoNotStopTheRelaunch) {
    const std::string stamps[] = {
        std::to_string(unixNow() - 45) + "\n",
        std::to_string(unixNow() - 86400) + "\n",
        std::to_string(unixNow() + 3600) + "\n",
        "not a time\n",
        "",
        "-5\n",
        "99999999999999999999999999\n",
    };
    for (const auto& stamp : stamps) {
        SCOPED_TRACE(stamp);
        CrashingHost host;
        host.writeStamp(stamp);
        const HostRun run = host.run("segv,report");

        ASSERT_EQ(run.launches.size(), 2u) << host.stderrText();
        EXPECT_EQ(exitCode(run, 0), 139);
        EXPECT_EQ(exitCode(run, 1), 0);
        const std::int64_t crashedAt = stampValue(run);
        EXPECT_GE(crashedAt, run.startedAt);
        EXPECT_LE(crashedAt, run.endedAt);
        const std::vector<std::string> expected = {
            "launch " + std::to_string(run.launches[0]),
            "launch " + std::to_string(run.launches[1]),
            "recover recovered after crash (stamp=" + std::to_string(crashedAt) +
                ") — Accepting will resume if it was on",
            "flag 0",
            "fd9 closed",
            "sigpipe ignored",
        };
        EXPECT_EQ(run.output, expected);
    }
}

TEST(AmbervaleCrashGuardProcess, AFirstLaunchFindsNothingToRecover) {
    CrashingHost host;
    const HostRun run = host.run("report");
    ASSERT_EQ(run.launches.size(), 1u);
    EXPECT_EQ(exitCode(run, 0), 0);
    struct stat info {};
    ASSERT_EQ(::stat(host.inherited.c_str(), &info), 0);
    // fd 9 is what the test handed over; the relaunch above must not pass it on.
    EXPECT_EQ(run.output, (std::vector<std::string>{"launch " + std::to_string(run.launches[0]), "recover none",
                                                    "flag 0", "fd9 " + std::to_string(info.st_ino),
                                                    "sigpipe ignored"}));
    EXPECT_EQ(run.stamp, std::nullopt);
}

TEST(AmbervaleCrashGuardProcess, AcceptingFlagSurvivesTheCrash) {
    CrashingHost host;
    const HostRun run = host.run("accept-segv,report");
    ASSERT_EQ(run.launches.size(), 2u) << host.stderrText();
    ASSERT_EQ(run.output.size(), 6u);
    EXPECT_EQ(run.output[2].rfind("recover recovered after crash (stamp=", 0), 0u);
    EXPECT_EQ(run.output[3], "flag 1");
}

TEST(AmbervaleCrashGuardProcess, StackOverflowIsLoggedAndRelaunchedThenCleanExitTidiesUp) {
    CrashingHost host;
    const HostRun run = host.run("overflow,clean");
    ASSERT_EQ(run.launches.size(), 2u) << host.stderrText();
    EXPECT_EQ(exitCode(run, 0), 139);
    EXPECT_EQ(exitCode(run, 1), 0);
    ASSERT_GE(run.crashLines.size(), 3u);
    EXPECT_EQ(run.crashLines[1], "[crash] fatal signal 11");
    EXPECT_EQ(run.crashLines[2], kRelaunch);
    EXPECT_EQ(run.stamp, std::nullopt);
    EXPECT_FALSE(fs::exists(host.logs() / "accepting.flag"));
    const auto lines = test::splitLines(run.log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 1].find(" [crash] clean exit"), std::string::npos) << run.log;
    EXPECT_NE(lines[lines.size() - 2].find(" [crash] clean exit"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace velto
