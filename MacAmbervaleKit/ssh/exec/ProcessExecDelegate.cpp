#include "MacAmbervaleKit/ssh/exec/ProcessExecDelegate.hpp"

#include <sys/wait.h>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/isolation/TeammateEnvironment.hpp"
#include "MacAmbervaleKit/isolation/TeammateSpawn.hpp"
#include "MacAmbervaleKit/ssh/AccountLoginShell.hpp"
#include "MacAmbervaleKit/ssh/auth/TeamChannelTicket.hpp"
#include "platform/AppFolders.hpp"
#include "platform/ChildSearchPath.hpp"
#include "platform/LoginShellPath.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace Rules = AmbervaleSSHClientDialectRules;

constexpr const char* kTicketKey = TeamChannelTicket::kEnvironmentKey;

std::string valueOrDash(const std::map<std::string, std::string>& environment, const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? "-" : LogLineText::clientText(found->second);
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& environment, const char* name) {
    auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

struct Delays {
    std::chrono::milliseconds drain;
    std::chrono::milliseconds report;
};

Delays exitDelays(AmbervaleSSHClientDialect dialect, bool needsStdin) {
    if (dialect == AmbervaleSSHClientDialect::remoteSsh) return {150ms, 250ms};
    if (needsStdin) return {80ms, 120ms};
    return {120ms, 180ms};
}

// A login bash reads the script from the channel. Words after "bash -s"
// or "bash -ls" ("bash -s -- one two", "bash -lsc 'cmd'") are bash's own:
// the script's arguments, or options such as a -c whose command then runs,
// split, unquoted and expanded by bash itself, as sshd's shell would. A bash
// that reads no start-up file runs the command with the login bash in its
// place (and, the command being a single one, becomes it).
std::vector<std::string> bashReadingInput(const std::string& command) {
    constexpr std::string_view kCommandName = "bash ";
    const bool bashHasWords = command.starts_with("bash -s ") || (command.starts_with("bash -ls") && command != "bash -ls");
    if (!bashHasWords) return {"--login", "-s"};
    return {"--norc", "-c", std::string(ProcessExecDelegate::kBash) + " --login " + command.substr(kCommandName.size())};
}

bool somethingExistsAt(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error)) ||
           std::filesystem::exists(path, error);
}

}  // namespace

ProcessExecDelegate::ProcessExecDelegate(std::filesystem::path workingDirectory, std::shared_ptr<ITeamIsolation> isolation)
    : ProcessExecDelegate(std::move(workingDirectory), std::move(isolation), ProcessRunner::inheritedEnvironment()) {}

ProcessExecDelegate::ProcessExecDelegate(std::filesystem::path workingDirectory, std::shared_ptr<ITeamIsolation> isolation,
                                         std::map<std::string, std::string> baseEnvironment,
                                         std::optional<std::string> loginShell)
    : workingDirectory_(std::move(workingDirectory)),
      isolation_(std::move(isolation)),
      baseEnvironment_(std::move(baseEnvironment)),
      loginShell_(std::move(loginShell)) {}

std::string ProcessExecDelegate::loginShell() const {
    return loginShell_ ? *loginShell_ : AccountLoginShell::program();
}

void ProcessExecDelegate::setClientEnvironment(std::map<std::string, std::string>& channelEnvironment,
                                               const std::string& value, const std::string& name) {
    channelEnvironment[name] = value;
    if (name.rfind("VELTO_", 0) != 0) return;
    if (name == kTicketKey) {
        // A ticket is a credential: the log says that one came, never what it is.
        logSSH("ssh client env " + LogLineText::clientText(name) + "=<present>");
        return;
    }
    logSSH("ssh client env " + LogLineText::clientText(name) + "=" + UnicodeText::characterPrefix(value, 80));
}

ExecPlan ProcessExecDelegate::plan(const Request& request) const {
    ExecLaunch launch;
    launch.command = UnicodeText::trimmed(request.command);
    const auto& clientEnvironment = request.clientEnvironment;
    launch.dialect = Rules::isRemoteSSH(launch.command, clientEnvironment) ? AmbervaleSSHClientDialect::remoteSsh
                                                                            : AmbervaleSSHClientDialect::native;
    launch.needsStdin = Rules::needsStdin(launch.command);
    const std::string dialect(rawValue(launch.dialect));
    logSSH("exec start dialect=" + dialect + " needsStdin=" + flagText(launch.needsStdin) +
           " client=" + valueOrDash(clientEnvironment, Rules::HintKey::client) +
           " os=" + valueOrDash(clientEnvironment, Rules::HintKey::clientOS) +
           " cmd=" + UnicodeText::characterPrefix(launch.command, 160));

    if (launch.needsStdin) {
        launch.executable = kBash;
        launch.arguments = bashReadingInput(launch.command);
        return placed(request, std::move(launch), Program::named);
    }
    // As a login shell, so that the account's profile has run, as it has in
    // a terminal of this computer.
    launch.arguments = {"-c", launch.command};
    return placed(request, std::move(launch), Program::loginShell);
}

// sshd's way: the login shell, with no command, reading its standard input;
// on pipes it is not interactive, so it prints no prompt and ends at the end
// of the script (or its exit) with the script's status.
ExecPlan ProcessExecDelegate::planPipedShell(const Request& request) const {
    ExecLaunch launch;
    launch.needsStdin = true;
    logShell("shell on pipes start user=" + LogLineText::clientText(request.userName.value_or("-")) +
             " shell=" + loginShell());
    return placed(request, std::move(launch), Program::loginShell);
}

ExecPlan ProcessExecDelegate::placed(const Request& request, ExecLaunch launch, Program program) const {
    const auto& clientEnvironment = request.clientEnvironment;
    launch.workingDirectory = workingDirectory_;
    launch.terminal = request.terminal;
    std::optional<std::string> tenantID;
    if (isolation_->isArmed()) {
        try {
            Admission admission = admit(request);
            launch.workingDirectory = admission.workingDirectory;
            tenantID = admission.tenantID;
        } catch (const std::exception& error) {
            logSSH("exec isolation deny user=" + LogLineText::clientText(request.userName.value_or("-")) +
                   " ticket=" + flagText(clientEnvironment.count(kTicketKey) > 0) + " err=" + error.what());
            return ExecDenial{std::string("velto: ") + error.what() + "\n"};
        }
    }
    if (!somethingExistsAt(launch.workingDirectory)) launch.workingDirectory = AppFolders::homeFolder();
    const std::string shell = tenantID ? AccountLoginShell::inSandbox(loginShell()) : loginShell();
    if (program == Program::loginShell) {
        launch.executable = shell;
        launch.argv0 = AccountLoginShell::loginName(shell);
    }
    if (!tenantID) {
        launch.environment = environmentFor(request, launch, tenantID);
        launch.environment["SHELL"] = shell;
        launch.namesTerminal = launch.terminal.has_value();
    }
    if (tenantID) {
        try {
            launch.environment = environmentFor(request, launch, tenantID);
            launch.environment["SHELL"] = shell;
            if (program == Program::loginShell && !launch.needsStdin) {
                // A teammate's tool folders stay in front of what its profile sets.
                LoginShellPath::carry(launch.environment);
                launch.arguments = {"-c", LoginShellPath::restoreIn(AccountLoginShell::name(shell)) + launch.command};
            }
            confine(launch, *tenantID);
        } catch (const std::exception& error) {
            logSSH("exec isolation deny user=" + LogLineText::clientText(request.userName.value_or("-")) +
                   " sandbox err=" + error.what());
            return ExecDenial{std::string("velto: ") + error.what() + "\n"};
        }
    }
    auto delays = exitDelays(launch.dialect, launch.needsStdin);
    launch.drainDelay = delays.drain;
    launch.reportDelay = delays.report;
    return launch;
}

ProcessExecDelegate::Admission ProcessExecDelegate::admit(const Request& request) const {
    auto claims = TeamChannelTicket::admit(*isolation_, request.userName, request.clientEnvironment);
    if (claims) {
        const std::string tenantUser = isolation_->teamSSHUserName(claims->subject);
        return {isolation_->tenantProjectsRoot(tenantUser, workingDirectory_), claims->subject};
    }
    if (!request.userName) throw Error("TeamIsolation", 401, std::string(kTicketKey) + " required");
    auto root = isolation_->tenantProjectsRoot(request.userName, workingDirectory_);
    return {root, isolation_->teamUserID(*request.userName)};
}

// The teammate's command runs in its sandbox; the shell and its arguments
// become the sandboxed command.
void ProcessExecDelegate::confine(ExecLaunch& launch, const std::string& tenantID) const {
    std::vector<std::string> argv{launch.executable};
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    auto confined = TeammateSpawn::confined(*isolation_, tenantID, argv, launch.environment, launch.workingDirectory,
                                            launch.terminal ? TeammateSandbox::Streams::terminal
                                                            : TeammateSandbox::Streams::pipes,
                                            launch.argv0);
    launch.executable = confined.argv.front();
    launch.argv0.clear();
    launch.arguments.assign(confined.argv.begin() + 1, confined.argv.end());
    launch.environment = std::move(confined.environment);
}

std::map<std::string, std::string> ProcessExecDelegate::environmentFor(const Request& request, const ExecLaunch& launch,
                                                                       const std::optional<std::string>& tenantID) const {
    // A teammate's command starts from its own session and the host's locale,
    // never from the host's environment; its folders' failure refuses it.
    const bool tenant = tenantID && isolation_->isArmed();
    auto environment = tenant ? TeammateEnvironment::build(*isolation_, *tenantID, baseEnvironment_,
                                                           request.clientEnvironment)
                              : baseEnvironment_;
    if (!tenant) {
        for (const auto& [name, value] : request.clientEnvironment) environment[name] = value;
    }
    environment["VELTO_PROJECTS_ROOT"] = launch.workingDirectory.string();
    environment["VELTO_SSH_DIALECT"] = std::string(rawValue(launch.dialect));
    environment["SHELL_SESSIONS_DISABLE"] = "1";
    if (!tenant) {
        environment["PATH"] = childSearchPath(lookup(environment, "PATH"), false);
        if (!environment.count("HOME")) environment["HOME"] = AppFolders::homeFolder().string();
    }
    if (launch.terminal && !launch.terminal->term.empty()) {
        environment["TERM"] = launch.terminal->term;
    } else if (!environment.count("TERM")) {
        environment["TERM"] = "dumb";
    }
    // After the client's values, which may not name another origin. A
    // teammate's command sees its terminal where the sandbox shows it; the
    // owner's terminal is named once it is open (ExecLaunch::namesTerminal).
    std::optional<std::string> terminalPath;
    if (launch.terminal && tenant) terminalPath = TeammateSandbox::kTerminalInside;
    SSHSessionOrigin::apply(environment, request.origin, terminalPath);
    return environment;
}

}  // namespace velto
