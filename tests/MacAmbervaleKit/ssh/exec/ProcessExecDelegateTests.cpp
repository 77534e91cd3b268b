#include "MacAmbervaleKit/ssh/exec/ProcessExecDelegate.hpp"

#include <gtest/gtest.h>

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
        {"  ls -la\n", {}, kLoginShell, {"-lc", "ls -la"}, AmbervaleSSHClientDialect::native, 120ms, 180ms},
        {"bash -s", {}, "/bin/bash", {"--login", "-s"}, AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
        {"bash -l -c bash", {}, "/bin/bash", {"--login", "-s"}, AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
        {"uname", {{"VELTO_CLIENT", "vscode-extension"}}, kLoginShell, {"-lc", "uname"},
         AmbervaleSSHClientDialect::remoteSsh, 150ms, 250ms},
    };
    for (const auto& c : cases) {
        auto launch = launchOf(exec.plan({c.command, c.environment, "velto"}));
        EXPECT_EQ(launch.executable, c.executable) << c.command;
        EXPECT_EQ(launch.arguments, c.arguments) << c.command;
        EXPECT_EQ(launch.dialect, c.dialect) << c.command;
        EXPECT_EQ(launch.drainDelay, c.drain) << c.command;
        EXPECT_EQ(launch.reportDelay, c.report) << c.command;
        EXPECT_EQ(launch.environment.at("VELTO_SSH_DIALECT"), std::string(rawValue(c.dialect)));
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
    EXPECT_EQ(launch.arguments, (std::vector<std::string>{"-l", "-s"}));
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
    const auto& arguments = launch.arguments;
    const auto command = std::find(arguments.rbegin(), arguments.rend(), "--").base();
    ASSERT_NE(command, arguments.begin());
    EXPECT_EQ(std::vector<std::string>(command, arguments.end()),
              (std::vector<std::string>{"/bin/zsh", "-l", "-s"}));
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
    };
    for (const Case& c : {Case{"/bin/bash", ".bash_profile"}, Case{"/bin/zsh", ".zprofile"}}) {
        SCOPED_TRACE(c.shell);
        auto launch = launchOf(delegate(c.shell).plan(
            {"printf '%s|%s' \"$PATH\" \"${VELTO_SESSION_PATH-unset}\"", {{"VELTO_SESSION_TICKET", "ticket-alice"}},
             std::string("u_") + kAliceTicketID}));
        const std::string prepared = commandEnvironmentOf(launch).at("PATH");
        const std::string home = commandEnvironmentOf(launch).at("HOME");
        std::filesystem::create_directories(home);
        test::writeFile(std::filesystem::path(home) / c.profile, "PATH=/profile/bin\n");
        std::vector<std::string> argv{launch.executable};
        argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
        ProcessRequest request;
        request.argv = argv;
        request.environment = launch.environment;
        request.workingDirectory = launch.workingDirectory;
        request.timeout = std::chrono::seconds(60);
        const auto result = ProcessRunner::shared().run(request);
        EXPECT_TRUE(result.succeeded()) << result.standardError;
        EXPECT_EQ(result.standardOutput, prepared + "|unset");
    }

    // The owner's own commands are left to their profile.
    isolation->setArmed(false);
    EXPECT_EQ(launchOf(delegate().plan({"id", {}, "velto"})).arguments, (std::vector<std::string>{"-lc", "id"}));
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
