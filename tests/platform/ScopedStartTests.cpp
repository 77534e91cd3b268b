#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/DesktopEntry.hpp"
#include "platform/XDGAutostartLoginItem.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Stand-ins for the service manager's systemd-run: one that answers (notes
// its call and runs the command after "--", or answers the probe's `true`), and one
// whose bus is not there.
constexpr const char* kAnsweringManager =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"${0%/*}/calls\"\n"
    "while [ \"$1\" != -- ] && [ \"$1\" != true ]; do shift; done\n"
    "[ \"$1\" = -- ] && shift\n"
    "[ \"$1\" = true ] && exit 0\n"
    "exec \"$@\"\n";
constexpr const char* kRefusingManager =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"${0%/*}/calls\"\n"
    "echo 'Failed to connect to bus: No medium found' >&2\n"
    "exit 1\n";
// Stand-ins for loginctl: the account lingers, does not, or the manager
// does not answer. Each notes its call.
constexpr const char* kLoginctlLingering =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"${0%/*}/calls\"\n"
    "echo Linger=yes\n";
constexpr const char* kLoginctlNotLingering =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"${0%/*}/calls\"\n"
    "echo Linger=no\n";
constexpr const char* kLoginctlFailing =
    "#!/bin/sh\n"
    "echo \"$*\" >> \"${0%/*}/calls\"\n"
    "echo 'Failed to connect to bus: No such file or directory' >&2\n"
    "exit 1\n";
// Stand-ins for id that answer a chosen user id, so both the root and the
// user cases run whoever runs the tests.
std::string idAnswering(int uid) {
    return "#!/bin/sh\n"
           "[ \"$1\" = -u ] && { echo " +
           std::to_string(uid) +
           "; exit 0; }\n"
           "exec /usr/bin/id \"$@\"\n";
}
// The host stands in as a program that writes down its arguments.
constexpr const char* kRecordingHost =
    "#!/bin/sh\n"
    "echo ran > \"$0.ran\"\n"
    "for word do printf '%s\\n' \"$word\" >> \"$0.ran\"; done\n";

enum class Manager { answers, refuses, none };

class ScopedStartTests : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = dir_ / "with space" / "velto host";
        writeProgram(host_, kRecordingHost);
        // What the launchers call besides the service manager.
        fs::create_directories(dir_ / "tools");
        for (const char* tool : {"id", "timeout"}) fs::create_symlink(fs::path("/usr/bin") / tool, dir_ / "tools" / tool);
        writeProgram(dir_ / "answers" / "systemd-run", kAnsweringManager);
        writeProgram(dir_ / "refuses" / "systemd-run", kRefusingManager);
        writeProgram(dir_ / "lingers" / "loginctl", kLoginctlLingering);
        writeProgram(dir_ / "no-linger" / "loginctl", kLoginctlNotLingering);
        writeProgram(dir_ / "loginctl-fails" / "loginctl", kLoginctlFailing);
        fs::create_directories(dir_ / "no-loginctl");
        writeProgram(dir_ / "uid-0" / "id", idAnswering(0));
        writeProgram(dir_ / "uid-1000" / "id", idAnswering(1000));
    }

    void writeProgram(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        test::writeFile(path, text);
        ::chmod(path.c_str(), 0755);
    }

    // The account lingers here, so a scope outlives any login: the launchers
    // ask for it whoever runs the tests.
    std::string pathFor(Manager manager) const {
        const std::string tools = (dir_ / "lingers").string() + ":" + (dir_ / "tools").string();
        switch (manager) {
            case Manager::answers: return (dir_ / "answers").string() + ":" + tools;
            case Manager::refuses: return (dir_ / "refuses").string() + ":" + tools;
            case Manager::none: return tools;
        }
        return tools;
    }

    // Runs `argv` with only `path` to find programs on; answers its exit
    // status, with its error stream in stderr_.
    int run(std::vector<std::string> argv, const std::string& path, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> environment{"PATH=" + path, "HOME=" + dir_.path().string(),
                                             "XDG_DATA_HOME=" + (dir_ / "data").string(),
                                             "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<char*> args, envp;
        for (auto& word : argv) args.push_back(word.data());
        args.push_back(nullptr);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const std::string errors = (dir_ / "stderr").string();
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0) << argv[0];
        int status = -1;
        if (error == 0) ::waitpid(pid, &status, 0);
        stderr_ = test::readFile(errors);
        return status;
    }

    std::vector<std::string> entryArguments(const fs::path& file) {
        const auto entry = DesktopEntry::read(file, file.filename().string());
        EXPECT_TRUE(entry) << test::readFile(file);
        auto argv = entry ? entry->arguments() : std::nullopt;
        EXPECT_TRUE(argv) << entry->exec;
        return argv.value_or(std::vector<std::string>{"/bin/false"});
    }

    struct Launch {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> hostArguments;
        bool saysWhy;
    };

    // The login item's entry, the sign-in callback's entry and run.sh's
    // start, each with the host's arguments it passes on.
    std::vector<Launch> writeLaunches() {
        const std::string sourceDir = VELTO_SOURCE_DIR;
        XDGAutostartLoginItem(dir_ / "autostart.desktop", host_).registerItem();
        EXPECT_EQ(run({"/bin/bash", sourceDir + "/scripts/install-url-handler.sh", host_.string()}, "/usr/bin:/bin"),
                  0)
            << stderr_;
        return {
            {"login item", entryArguments(dir_ / "autostart.desktop"), {}, false},
            {"sign-in callback", entryArguments(dir_ / "data" / "applications" / "velto-mac-ambervale-url.desktop"),
             {}, false},
            {"run.sh", {"/bin/bash", sourceDir + "/scripts/start-host.sh", host_.string(), "--headless", "a b"},
             {"--headless", "a b"}, true},
        };
    }

    // What the host ran with, one word a line after "ran".
    static std::string ranWith(const Launch& launch) {
        std::string text = "ran\n";
        for (const auto& argument : launch.hostArguments) text += argument + "\n";
        return text;
    }

    test::TempDir dir_;
    fs::path host_;
    std::string stderr_;
};

// The login item's entry, the sign-in callback's entry and run.sh's start
// each put the host in a scope with delegation (the user's manager, the
// system's for root) where a service manager answers, and start it directly,
// arguments kept, where it refuses or is not there at all; run.sh's start
// says why.
TEST_F(ScopedStartTests, EachStartAsksForADelegatedScopeAndStartsDirectlyWhereNoManagerAnswers) {
    const auto launches = writeLaunches();
    struct Case {
        Manager manager;
        const char* name;
        std::size_t calls;  // the probe, then the start
        const char* reason;
    };
    const Case cases[] = {
        {Manager::answers, "answers", 2, nullptr},
        {Manager::refuses, "refuses", 1, "no service manager answers (Failed to connect to bus: No medium found)"},
        {Manager::none, "none", 0, "no service manager answers (no systemd-run)"},
    };
    const bool root = ::geteuid() == 0;
    for (const auto& launch : launches) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(launch.name) + ", manager " + each.name);
            fs::remove(host_.string() + ".ran");
            fs::remove(dir_ / "answers" / "calls");
            fs::remove(dir_ / "refuses" / "calls");
            EXPECT_EQ(run(launch.argv, pathFor(each.manager)), 0) << stderr_;
            EXPECT_EQ(test::readFile(host_.string() + ".ran"), ranWith(launch)) << "the host ran, with its arguments";
            const fs::path callsFile = dir_ / (each.manager == Manager::refuses ? "refuses" : "answers") / "calls";
            const auto calls = test::splitLines(test::readFile(callsFile));
            ASSERT_EQ(calls.size(), each.calls) << test::readFile(callsFile);
            for (const auto& call : calls) {
                EXPECT_NE(call.find("--scope -p Delegate=yes"), std::string::npos) << call;
                EXPECT_EQ(call.find("--user") != std::string::npos, !root) << call;
            }
            if (each.calls == 2) {
                EXPECT_NE(calls[1].find(host_.string()), std::string::npos) << calls[1];
            }
            if (launch.saysWhy && each.reason) {
                EXPECT_NE(stderr_.find(each.reason), std::string::npos) << stderr_;
            }
        }
    }
}

// A user's service manager that the account does not keep (lingering off)
// stops soon after the last login ends, and every scope in it: a host put
// there from an SSH login would end at logout. So the scope is asked for only
// where it lives as long as what started the host: root's system manager,
// an account that lingers, a desktop session (the login item's and the
// sign-in callback's entries, or a terminal of that session). Elsewhere
// run.sh's start leaves the host where it is and names lingering; a
// loginctl that is missing or fails counts as no lingering.
TEST_F(ScopedStartTests, AUserScopeIsAskedForOnlyWhereItOutlivesTheLogin) {
    const auto launches = writeLaunches();
    const Launch& loginItem = launches[0];
    const Launch& callback = launches[1];
    const Launch& runScript = launches[2];
    const std::string overSSH = "SSH_CONNECTION=192.0.2.7 50123 192.0.2.1 22";
    const std::vector<std::string> sshLogin{overSSH, "XDG_SESSION_TYPE=tty"};
    const std::vector<std::string> console{"XDG_SESSION_TYPE=tty"};
    const std::vector<std::string> x11{"XDG_SESSION_TYPE=x11"};
    const std::vector<std::string> wayland{"XDG_SESSION_TYPE=wayland"};
    const std::vector<std::string> x11OverSSH{"XDG_SESSION_TYPE=x11", overSSH};
    struct Case {
        const Launch& launch;
        int uid;
        const char* loginManager;  // the folder of the loginctl stand-in
        const std::vector<std::string>& session;
        bool scoped;
    };
    const Case cases[] = {
        {runScript, 1000, "no-linger", sshLogin, false},
        {runScript, 1000, "lingers", sshLogin, true},
        {runScript, 1000, "loginctl-fails", sshLogin, false},
        {runScript, 1000, "no-loginctl", sshLogin, false},
        {runScript, 1000, "no-linger", console, false},
        {runScript, 1000, "lingers", console, true},
        {runScript, 1000, "no-linger", x11, true},
        {runScript, 1000, "no-loginctl", wayland, true},
        {runScript, 1000, "no-linger", x11OverSSH, false},
        {runScript, 0, "no-linger", sshLogin, true},
        {runScript, 0, "no-loginctl", sshLogin, true},
        {loginItem, 1000, "no-linger", sshLogin, true},
        {loginItem, 1000, "loginctl-fails", console, true},
        {loginItem, 0, "no-loginctl", sshLogin, true},
        {callback, 1000, "no-linger", sshLogin, true},
        {callback, 1000, "no-loginctl", console, true},
        {callback, 0, "no-linger", sshLogin, true},
    };
    for (const auto& each : cases) {
        std::string session;
        for (const auto& variable : each.session) session += " " + variable;
        SCOPED_TRACE(std::string(each.launch.name) + ", uid " + std::to_string(each.uid) + ", " + each.loginManager +
                     "," + session);
        fs::remove(host_.string() + ".ran");
        fs::remove(dir_ / "answers" / "calls");
        fs::remove(dir_ / each.loginManager / "calls");
        const std::string path = (dir_ / "answers").string() + ":" + (dir_ / each.loginManager).string() + ":" +
                                 (dir_ / ("uid-" + std::to_string(each.uid))).string() + ":" +
                                 (dir_ / "tools").string();
        EXPECT_EQ(run(each.launch.argv, path, each.session), 0) << stderr_;
        EXPECT_EQ(test::readFile(host_.string() + ".ran"), ranWith(each.launch)) << "the host ran, with its arguments";
        const auto calls = test::splitLines(test::readFile(dir_ / "answers" / "calls"));
        // The probe, then the start in the scope; the probe alone where the
        // host starts where it is.
        ASSERT_EQ(calls.size(), each.scoped ? 2u : 1u) << test::readFile(dir_ / "answers" / "calls");
        for (const auto& call : calls) {
            EXPECT_NE(call.find("--scope -p Delegate=yes"), std::string::npos) << call;
            EXPECT_EQ(call.find("--user") != std::string::npos, each.uid != 0) << call;
        }
        if (each.scoped) {
            EXPECT_NE(calls[1].find(host_.string()), std::string::npos) << calls[1];
        }
        const bool namesLingering = stderr_.find("lingering is off") != std::string::npos &&
                                    stderr_.find("`loginctl enable-linger` (or a root host)") != std::string::npos;
        EXPECT_EQ(namesLingering, !each.scoped) << stderr_;
        EXPECT_EQ(stderr_.find("no service manager answers"), std::string::npos) << stderr_;
        if (!each.scoped && std::string(each.loginManager) != "no-loginctl") {
            // It was the account's lingering that was asked, not a guess.
            EXPECT_EQ(test::readFile(dir_ / each.loginManager / "calls"), "show-user 1000 -p Linger\n");
        }
    }
}

}  // namespace
}  // namespace velto
