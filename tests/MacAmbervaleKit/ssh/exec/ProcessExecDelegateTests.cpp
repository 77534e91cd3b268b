#include "MacAmbervaleKit/ssh/exec/ProcessExecDelegate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/LogCapture.hpp"
#include "platform/AppFolders.hpp"
#include "platform/ChildSearchPath.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/SandboxExecCommand.hpp"
#include "platform/TeammateSandbox.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAliceTicketID = "11111111-2222-3333-4444-555555555555";
constexpr const char* kBobTicketID = "99999999-8888-7777-6666-555555555555";

ExecLaunch launchOf(const ExecPlan& plan) {
    if (auto* denial = std::get_if<ExecDenial>(&plan)) ADD_FAILURE() << "denied: " << denial->message;
    return std::get<ExecLaunch>(plan);
}

// What a teammate's command gets inside its sandbox: the variables the relay
// carries for it (platform/SandboxExecCommand.hpp), and nothing else.
std::map<std::string, std::string> commandEnvironmentOf(const ExecLaunch& launch) {
    std::map<std::string, std::string> command;
    for (const auto& [name, value] : launch.environment) {
        if (!name.starts_with(SandboxExecCommand::kVariablePrefix)) continue;
        command[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    }
    return command;
}

std::string denialOf(const ExecPlan& plan) {
    if (std::holds_alternative<ExecLaunch>(plan)) {
        ADD_FAILURE() << "not denied";
        return {};
    }
    return std::get<ExecDenial>(plan).message;
}

class ProcessExecDelegateTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path projects = dir / "Projects";
    std::shared_ptr<test::FakeTeamIsolation> isolation = std::make_shared<test::FakeTeamIsolation>(dir / "Tenants");
    std::map<std::string, std::string> base{{"PATH", "/base/bin"}, {"SHARED", "from-host"}, {"LANG", "C.UTF-8"}};

    void SetUp() override { std::filesystem::create_directories(projects); }

    // The account's login shell as the tests set it; bash where a command
    // names bash.
    static constexpr const char* kLoginShell = "/bin/zsh";

    ProcessExecDelegate delegate(std::string loginShell = kLoginShell) {
        return ProcessExecDelegate(projects, isolation, base, loginShell);
    }
};

TEST_F(ProcessExecDelegateTest, ChoosesShellArgumentsAndDelaysByDialect) {
    auto exec = delegate();
    struct Case {
        std::string command;
        std::map<std::string, std::string> environment;
        std::string executable;
        std::vector<std::string> arguments;
        AmbervaleSSHClientDialect dialect;
        std::chrono::milliseconds drain, report;
    };
    const std::vector<Case> cases{
        {"  ls -la\n", {}, kLoginShell, {"-c", "ls -la"}, AmbervaleSSHClientDialect::native, 120ms, 180ms},
        {"bash -s", {}, "/bin/bash", {"--login", "-s"}, AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
        {"bash -l -c bash", {}, "/bin/bash", {"--login", "-s"}, AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
        {"bash -s -- one 'two words'", {}, "/bin/bash",
         {"--norc", "-c", "/bin/bash --login -s -- one 'two words'"}, AmbervaleSSHClientDialect::remoteSsh,
         150ms, 250ms},
        {"bash -ls", {}, "/bin/bash", {"--login", "-s"}, AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
        // The words after bash are bash's, a command among them too.
        {"bash -lsc 'echo ran'", {}, "/bin/bash", {"--norc", "-c", "/bin/bash --login -lsc 'echo ran'"},
         AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
        {"bash -lsx", {}, "/bin/bash", {"--norc", "-c", "/bin/bash --login -lsx"},
         AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
        {"bash -sc 'echo ran'", {}, kLoginShell, {"-c", "bash -sc 'echo ran'"}, AmbervaleSSHClientDialect::native,
         120ms, 180ms},
        {"bash -l -s -c 'echo ran'", {}, kLoginShell, {"-c", "bash -l -s -c 'echo ran'"},
         AmbervaleSSHClientDialect::native, 120ms, 180ms},
        {"uname", {{"VELTO_CLIENT", "vscode-extension"}}, kLoginShell, {"-c", "uname"},
         AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
    };
    for (const auto& c : cases) {
        auto launch = launchOf(exec.plan({c.command, c.environment, "velto"}));
        EXPECT_EQ(launch.executable, c.executable) << c.command;
        // The login shell is told it is one by its name alone, which every
        // shell reads; bash is given its options.
        EXPECT_EQ(launch.argv0, c.executable == kLoginShell ? "-zsh" : "") << c.command;
        EXPECT_EQ(launch.arguments, c.arguments) << c.command;
        // SHELL names the account's shell, whichever program runs.
        EXPECT_EQ(launch.environment.at("SHELL"), kLoginShell) << c.command;
        EXPECT_EQ(launch.dialect, c.dialect) << c.command;
        EXPECT_EQ(launch.drainDelay, c.drain) << c.command;
        EXPECT_EQ(launch.reportDelay, c.report) << c.command;
        EXPECT_EQ(launch.environment.at("VELTO_SSH_DIALECT"), std::string(rawValue(c.dialect)));
    }
}

// What a shell makes of the words after "bash -s": the script read from
// standard input gets them as its arguments, quotes and all; a command
// among them runs instead of the script.
TEST_F(ProcessExecDelegateTest, TheWordsAfterBashDashSAreBashsOwn) {
    struct Case {
        std::string command;
        std::string output;
    };
    const std::vector<Case> cases{
        {"bash -s -- one two", "args=2 [one] [two] login=yes\n"},
        {"bash -s -- 'one two' \"three\"", "args=2 [one two] [three] login=yes\n"},
        {"bash -s one", "args=1 [one] [] login=yes\n"},
        {"bash -s -- one && echo then", "args=1 [one] [] login=yes\nthen\n"},
        {"bash -s", "args=0 [] [] login=yes\n"},
        {"bash -ls -- one", "args=1 [one] [] login=yes\n"},
        {"bash -ls", "args=0 [] [] login=yes\n"},
        // A -c among the words runs its command, not the script.
        {"bash -lsc 'echo ran'", "ran\n"},
        {"bash -lsc 'echo \"ran [$0] [$1] login=${LOGIN_PROFILE-no}\"' zero one", "ran [zero] [one] login=yes\n"},
    };
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    test::writeFile(home / ".profile", "LOGIN_PROFILE=yes\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto launch = launchOf(delegate().plan({c.command, {}, "velto"}));
        ProcessRequest request;
        request.argv = {launch.executable};
        request.argv.insert(request.argv.end(), launch.arguments.begin(), launch.arguments.end());
        request.environment = launch.environment;
        request.environment->at("HOME") = home.string();
        request.standardInput = "echo \"args=$# [$1] [$2] login=${LOGIN_PROFILE-no}\"\n";
        request.timeout = std::chrono::seconds(60);
        const auto result = ProcessRunner::shared().run(request);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        EXPECT_EQ(result.standardOutput, c.output);
        EXPECT_EQ(launch.environment.at("VELTO_SSH_DIALECT"), "remoteSsh");
    }
}

TEST_F(ProcessExecDelegateTest, BuildsTheChildEnvironmentInOrder) {
    auto exec = delegate();
    auto launch = launchOf(exec.plan({"env", {{"SHARED", "from-client"}, {"VELTO_PROJECTS_ROOT", "/elsewhere"},
                                              {"VELTO_SSH_DIALECT", "forged"}, {"EXTRA", "1"}},
                                      "velto"}));
    const auto& env = launch.environment;
    EXPECT_EQ(launch.workingDirectory, projects);
    EXPECT_EQ(env.at("SHARED"), "from-client");
    EXPECT_EQ(env.at("EXTRA"), "1");
    EXPECT_EQ(env.at("LANG"), "C.UTF-8");
    EXPECT_EQ(env.at("VELTO_PROJECTS_ROOT"), projects.string());
    EXPECT_EQ(env.at("VELTO_SSH_DIALECT"), "native");
    EXPECT_EQ(env.at("SHELL_SESSIONS_DISABLE"), "1");
    EXPECT_EQ(env.at("PATH"), childSearchPath(std::string("/base/bin"), false));
    EXPECT_EQ(env.at("HOME"), AppFolders::homeFolder().string());
    EXPECT_EQ(env.at("TERM"), "dumb");

    auto withTerm = launchOf(exec.plan({"env", {{"TERM", "xterm"}, {"PATH", "/client/bin"}}, "velto"}));
    EXPECT_EQ(withTerm.environment.at("TERM"), "xterm");
    EXPECT_EQ(withTerm.environment.at("PATH"), childSearchPath(std::string("/client/bin"), false));
}

TEST_F(ProcessExecDelegateTest, ACommandWithATerminalGetsItAndItsType) {
    auto exec = delegate();
    struct Case {
        std::optional<TerminalRequest> terminal;
        std::map<std::string, std::string> environment;
        std::string term;
    };
    const std::vector<Case> cases{
        {TerminalRequest{"xterm-256color", 132, 40}, {{"TERM", "vt100"}}, "xterm-256color"},
        {TerminalRequest{"", 132, 40}, {{"TERM", "vt100"}}, "vt100"},
        {TerminalRequest{"", 0, 0}, {}, "dumb"},
        {std::nullopt, {}, "dumb"},
    };
    for (const auto& c : cases) {
        ProcessExecDelegate::Request request{"htop", c.environment, "velto", c.terminal};
        auto launch = launchOf(exec.plan(request));
        EXPECT_EQ(launch.environment.at("TERM"), c.term);
        ASSERT_EQ(launch.terminal.has_value(), c.terminal.has_value());
        if (c.terminal) {
            EXPECT_EQ(launch.terminal->columns, c.terminal->columns);
            EXPECT_EQ(launch.terminal->rows, c.terminal->rows);
        }
    }
}

// A script piped into ssh host: the login shell reads it from the channel,
// placed and delayed as a command that reads its script from the client.
TEST_F(ProcessExecDelegateTest, AShellWithoutATerminalRunsTheLoginShellOnPipes) {
    test::LogCapture log;
    auto launch = launchOf(delegate().planPipedShell({"ignored", {{"EXTRA", "1"}}, "velto"}));
    EXPECT_EQ(launch.executable, "/bin/zsh");
    EXPECT_EQ(launch.argv0, "-zsh");
    EXPECT_TRUE(launch.arguments.empty()) << ::testing::PrintToString(launch.arguments);
    EXPECT_EQ(launch.environment.at("SHELL"), "/bin/zsh");
    EXPECT_TRUE(launch.needsStdin);
    EXPECT_FALSE(launch.terminal);
    EXPECT_EQ(launch.dialect, AmbervaleSSHClientDialect::native);
    EXPECT_EQ(launch.drainDelay, 80ms);
    EXPECT_EQ(launch.reportDelay, 120ms);
    EXPECT_EQ(launch.workingDirectory, projects);
    EXPECT_EQ(launch.environment.at("EXTRA"), "1");
    EXPECT_EQ(launch.environment.at("VELTO_PROJECTS_ROOT"), projects.string());
    EXPECT_EQ(launch.environment.at("TERM"), "dumb");
    EXPECT_EQ(launch.environment.at("PATH"), childSearchPath(std::string("/base/bin"), false));
    EXPECT_TRUE(log.contains("shell on pipes start user=velto shell=/bin/zsh"));
}

// A teammate's piped shell is admitted and confined exactly as its exec is.
TEST_F(ProcessExecDelegateTest, ATeammatesPipedShellRunsInItsSandboxOrNotAtAll) {
    isolation->setArmed(true);
    isolation->addTicket("ticket-alice", {kAliceTicketID, std::nullopt});
    const std::string alice = std::string("u_") + kAliceTicketID;
    EXPECT_EQ(denialOf(delegate().planPipedShell({"", {}, alice})),
              "velto: VELTO_SESSION_TICKET required\n");

    auto launch = launchOf(delegate().planPipedShell({"", {{"VELTO_SESSION_TICKET", "ticket-alice"}}, alice}));
    EXPECT_EQ(launch.workingDirectory, isolation->projectsOf(kAliceTicketID));
    EXPECT_EQ(std::filesystem::path(launch.executable).filename(), "velto-sandbox-exec");
    EXPECT_EQ(commandEnvironmentOf(launch).at("VELTO_TENANT_ID"), kAliceTicketID);
    EXPECT_EQ(commandEnvironmentOf(launch).count("SHARED"), 0U);
    EXPECT_EQ(commandEnvironmentOf(launch).at("SHELL"), "/bin/zsh");
    EXPECT_TRUE(launch.argv0.empty());
    const auto& arguments = launch.arguments;
    const auto command = std::find(arguments.rbegin(), arguments.rend(), "--").base();
    ASSERT_NE(command, arguments.begin());
    EXPECT_EQ(std::vector<std::string>(command, arguments.end()), (std::vector<std::string>{"/bin/zsh"}));
    // The sandbox's init starts it under its login name.
    EXPECT_EQ(std::vector<std::string>(command - 3, command - 1),
              (std::vector<std::string>{SandboxExecCommand::kArgv0Option, "-zsh"}));
}

// The owner's login shell where a sandbox cannot show it (a shell built
// under a home or a temporary folder) would fail every program of every
// teammate: the fallback runs, and the log says why once.
TEST_F(ProcessExecDelegateTest, ATeammateRunsTheFallbackWhereTheOwnersShellIsOutsideItsSandbox) {
    isolation->setArmed(true);
    isolation->addTicket("ticket-alice", {kAliceTicketID, std::nullopt});
    const auto copied = dir / "own-shell";
    std::filesystem::copy_file("/bin/sh", copied);
    std::filesystem::permissions(copied, std::filesystem::perms::owner_all);
    const auto linked = dir / "linked-shell";
    std::filesystem::create_symlink(std::filesystem::canonical("/bin/sh"), linked);
    struct Case {
        std::filesystem::path shell;
        std::string runs;
        bool said;
    };
    for (const Case& c : {Case{copied, "/bin/sh", true}, Case{linked, linked.string(), false}}) {
        SCOPED_TRACE(c.shell.string());
        test::LogCapture log;
        for (int start = 0; start < 2; ++start) {
            auto launch = launchOf(delegate(c.shell.string())
                                       .plan({"echo hi", {{"VELTO_SESSION_TICKET", "ticket-alice"}},
                                              std::string("u_") + kAliceTicketID}));
            const auto& arguments = launch.arguments;
            const auto command = std::find(arguments.rbegin(), arguments.rend(), "--").base();
            ASSERT_NE(command, arguments.end());
            EXPECT_EQ(*command, c.runs);
            EXPECT_EQ(*(command - 2), "-" + std::filesystem::path(c.runs).filename().string());
            EXPECT_EQ(commandEnvironmentOf(launch).at("SHELL"), c.runs);
        }
        const std::string line = "login shell " + c.shell.string() +
                                  " lies outside what a teammate's sandbox shows; teammates' commands and shells "
                                  "run /bin/sh";
        EXPECT_EQ(log.text().find(line) != std::string::npos, c.said) << log.text();
        EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << "said once";
    }
}

TEST_F(ProcessExecDelegateTest, AMissingProjectsRootRunsInTheHomeFolder) {
    ProcessExecDelegate exec(dir / "no-such-root", isolation, base);
    auto launch = launchOf(exec.plan({"pwd", {}, "velto"}));
    EXPECT_EQ(launch.workingDirectory, AppFolders::homeFolder());
    EXPECT_EQ(launch.environment.at("VELTO_PROJECTS_ROOT"), AppFolders::homeFolder().string());
}

struct AdmissionCase {
    std::string name;
    std::map<std::string, std::string> environment;
    std::optional<std::string> user;
    std::optional<std::string> denial;    // the message a client reads
    std::optional<std::string> teammate;  // whose workspace it runs in
};

TEST_F(ProcessExecDelegateTest, AdmitsEveryExecForOneTeammateWhileArmed) {
    isolation->setArmed(true);
    isolation->addTicket("ticket-alice", {kAliceTicketID, std::nullopt});
    isolation->admit(kBobTicketID);
    const std::string alice = std::string("u_") + kAliceTicketID;
    const std::string bob = std::string("u_") + kBobTicketID;
    const std::vector<AdmissionCase> cases{
        {"no ticket, no user", {}, std::nullopt, "velto: VELTO_SESSION_TICKET required\n", std::nullopt},
        {"ticket of another teammate", {{"VELTO_SESSION_TICKET", "ticket-alice"}}, bob,
         "velto: ticket subject does not match SSH user\n", std::nullopt},
        {"unknown ticket", {{"VELTO_SESSION_TICKET", "forged"}}, bob, "velto: ticket_invalid\n", std::nullopt},
        {"not a team identity", {}, std::string("velto"), "velto: ticket required: use Team SSH user u_<id>\n",
         std::nullopt},
        {"ticket under the fixed login name", {{"VELTO_SESSION_TICKET", "ticket-alice"}}, std::string("velto"),
         std::nullopt, kAliceTicketID},
        {"ticket under its own identity", {{"VELTO_SESSION_TICKET", "ticket-alice"}}, alice, std::nullopt, kAliceTicketID},
        // Admitted on another channel is not enough: the PIN alone would
        // otherwise let anyone work as bob.
        {"admitted identity, no ticket", {}, bob, "velto: VELTO_SESSION_TICKET required\n", std::nullopt},
        {"admitted identity, empty ticket", {{"VELTO_SESSION_TICKET", ""}}, bob,
         "velto: VELTO_SESSION_TICKET required\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = delegate().plan({"id", c.environment, c.user});
        if (c.denial) {
            EXPECT_EQ(denialOf(plan), *c.denial);
            continue;
        }
        auto launch = launchOf(plan);
        EXPECT_EQ(launch.workingDirectory, isolation->projectsOf(*c.teammate));
        // The relay outside runs with none of the command's variables as its own.
        EXPECT_EQ(launch.environment.count("VELTO_TENANT_ID"), 0U);
        const auto environment = commandEnvironmentOf(launch);
        EXPECT_EQ(environment.at("VELTO_TENANT_ID"), *c.teammate);
        // Of the host's environment the teammate keeps the locale alone.
        EXPECT_EQ(environment.count("SHARED"), 0U);
        EXPECT_EQ(environment.at("LANG"), "C.UTF-8");
        EXPECT_EQ(environment.at("USER"), "u_" + *c.teammate);
        EXPECT_EQ(environment.at("VELTO_PROJECTS_ROOT"), isolation->projectsOf(*c.teammate).string());
        EXPECT_EQ(environment.at("VELTO_SIGNING_KEYCHAIN"),
                  (dir / "Tenants" / *c.teammate / "signing.keychain").string());
        // The teammate's signing tools, then its host tools, then the shared
        // head, and nothing of the owner's home folder.
        const std::string tenant = (dir / "Tenants" / *c.teammate).string();
        EXPECT_EQ(environment.at("PATH"), tenant + "/signing-bin:" + tenant + "/bin:" +
                                              childSearchPath(std::string("/base/bin"), true));
        // bash runs in the teammate sandbox (the relay, bwrap, the sandbox's
        // init, then the command), which works in the same folder.
        EXPECT_EQ(std::filesystem::path(launch.executable).filename(), "velto-sandbox-exec");
        const auto& arguments = launch.arguments;
        ASSERT_GE(arguments.size(), 4U);
        // The relay is told whose sandbox it runs, which the host's check of
        // local peers reads.
        EXPECT_EQ(arguments[0], "relay");
        EXPECT_EQ(arguments[1], "--teammate");
        EXPECT_EQ(arguments[2], *c.teammate);
        // Then the sandbox's limits with the folder of the host's group
        // locks, then bwrap.
        const auto bwrap = std::find_if(arguments.begin() + 3, arguments.end(), [](const std::string& argument) {
            return std::filesystem::path(argument).filename() == "bwrap";
        });
        ASSERT_NE(bwrap, arguments.end());
        const std::vector<std::string> relayOptions(arguments.begin() + 3, bwrap);
        const bool limited = relayOptions.size() == 4 && relayOptions[0] == "--limits" && relayOptions[2] == "--locks" &&
                             relayOptions[3] == TeammateSandbox::groupLockFolder().string();
        EXPECT_TRUE(relayOptions.empty() || limited) << ::testing::PrintToString(relayOptions);
        const auto command = std::find(arguments.rbegin(), arguments.rend(), "--").base();
        ASSERT_NE(command, arguments.begin());
        ASSERT_NE(command, arguments.end());
        EXPECT_EQ(*command, kLoginShell);
        const std::vector<std::string> chdir{"--chdir", launch.workingDirectory.string()};
        EXPECT_NE(std::search(arguments.begin(), command, chdir.begin(), chdir.end()), command);
    }
}

// A login shell's profile sets PATH anew, as Debian's /etc/profile does;
// a teammate's command still runs with the PATH prepared for it.
TEST_F(ProcessExecDelegateTest, ATeammatesCommandGetsItsPreparedPathBackAfterTheLoginProfile) {
    isolation->setArmed(true);
    isolation->addTicket("ticket-alice", {kAliceTicketID, std::nullopt});
    struct Case {
        std::string shell;
        std::string profile;  // the login start-up file that sets PATH
        std::string line;
    };
    // One command that every one of these shells reads alike.
    const std::string command = "/usr/bin/printenv PATH; /usr/bin/printenv VELTO_SESSION_PATH || echo unset";
    const std::vector<Case> cases{{"/bin/bash", ".bash_profile", "PATH=/profile/bin\n"},
                                  {"/bin/zsh", ".zprofile", "PATH=/profile/bin\n"},
                                  {"/usr/bin/fish", ".config/fish/config.fish", "set -gx PATH /profile/bin\n"},
                                  {"/usr/bin/tcsh", ".login", "setenv PATH /profile/bin\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell);
        if (::access(c.shell.c_str(), X_OK) != 0) {
            ADD_FAILURE() << c.shell << " is not installed (scripts/install-deps.sh installs it)";
            continue;
        }
        auto launch = launchOf(delegate(c.shell).plan(
            {command, {{"VELTO_SESSION_TICKET", "ticket-alice"}}, std::string("u_") + kAliceTicketID}));
        const std::string prepared = commandEnvironmentOf(launch).at("PATH");
        const std::filesystem::path home = commandEnvironmentOf(launch).at("HOME");
        std::filesystem::create_directories((home / c.profile).parent_path());
        test::writeFile(home / c.profile, c.line);
        std::vector<std::string> argv{launch.executable};
        argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
        ProcessRequest request;
        request.argv = argv;
        request.environment = launch.environment;
        request.workingDirectory = launch.workingDirectory;
        request.timeout = std::chrono::seconds(60);
        const auto result = ProcessRunner::shared().run(request);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        EXPECT_EQ(result.standardOutput, prepared + "\nunset\n");
    }

    // The owner's own commands are left to their profile.
    isolation->setArmed(false);
    EXPECT_EQ(launchOf(delegate().plan({"id", {}, "velto"})).arguments, (std::vector<std::string>{"-c", "id"}));
}

TEST_F(ProcessExecDelegateTest, ADeniedExecIsLoggedWithTheTicketsPresenceOnly) {
    test::LogCapture log;
    isolation->setArmed(true);
    auto plan = delegate().plan({"id", {{"VELTO_SESSION_TICKET", ""}}, std::string("u_") + kAliceTicketID});
    EXPECT_EQ(denialOf(plan), "velto: VELTO_SESSION_TICKET required\n");
    EXPECT_TRUE(log.contains(std::string("exec isolation deny user=u_") + kAliceTicketID +
                             " ticket=true err=VELTO_SESSION_TICKET required"));
}

TEST(ProcessExecDelegateEnvironment, TicketsAreLoggedAsPresentAndStoredPerChannel) {
    test::LogCapture log;
    std::map<std::string, std::string> first, second;
    ProcessExecDelegate::setClientEnvironment(first, "very-secret-ticket", "VELTO_SESSION_TICKET");
    ProcessExecDelegate::setClientEnvironment(first, "ipad", "VELTO_CLIENT");
    ProcessExecDelegate::setClientEnvironment(first, "old", "LC_THING");
    ProcessExecDelegate::setClientEnvironment(first, "new", "LC_THING");
    ProcessExecDelegate::setClientEnvironment(second, std::string(100, 'x'), "VELTO_CLIENT_OS");
    EXPECT_EQ(first, (std::map<std::string, std::string>{
                         {"VELTO_SESSION_TICKET", "very-secret-ticket"}, {"VELTO_CLIENT", "ipad"}, {"LC_THING", "new"}}));
    EXPECT_EQ(second.size(), 1u);
    const std::string text = log.text();
    EXPECT_NE(text.find("ssh client env VELTO_SESSION_TICKET=<present>"), std::string::npos);
    EXPECT_EQ(text.find("very-secret-ticket"), std::string::npos);
    EXPECT_NE(text.find("ssh client env VELTO_CLIENT=ipad"), std::string::npos);
    EXPECT_NE(text.find("ssh client env VELTO_CLIENT_OS=" + std::string(80, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(text.find("LC_THING"), std::string::npos);
}

}  // namespace
}  // namespace velto
