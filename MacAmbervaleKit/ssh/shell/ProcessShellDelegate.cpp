#include "MacAmbervaleKit/ssh/shell/ProcessShellDelegate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/isolation/TeammateEnvironment.hpp"
#include "MacAmbervaleKit/isolation/TeammateSpawn.hpp"
#include "MacAmbervaleKit/ssh/AccountLoginShell.hpp"
#include "MacAmbervaleKit/ssh/auth/TeamChannelTicket.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellReaper.hpp"
#include "MacAmbervaleKit/ssh/shell/ProcessShellSession.hpp"
#include "native/PseudoTerminal.hpp"
#include "native/PtyShellSpawner.hpp"
#include "platform/AppFolders.hpp"
#include "platform/ChildSearchPath.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using Store = DurableShellSessionStore;

constexpr unsigned short kStartRows = 24;
constexpr unsigned short kStartColumns = 80;

std::string valueOf(const std::map<std::string, std::string>& environment, std::string_view name) {
    auto found = environment.find(std::string(name));
    return found == environment.end() ? std::string() : found->second;
}

void closeOpenDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

struct TerminalSize {
    unsigned short columns = kStartColumns;
    unsigned short rows = kStartRows;
};

// The client's pty-req size, raised to the least a window change may set;
// 80x24 when it gave none.
TerminalSize startSize(const std::optional<TerminalRequest>& terminal) {
    if (!terminal || !terminal->hasSize()) return {};
    return {static_cast<unsigned short>(ProcessShellSession::clampedColumns(terminal->columns)),
            static_cast<unsigned short>(ProcessShellSession::clampedRows(terminal->rows))};
}

PseudoTerminal openTerminal(TerminalSize size) {
    PseudoTerminal pair = PseudoTerminal::open(size.rows, size.columns);
    if (pair.master >= 0) return pair;
    const int error = errno;
    const std::string text = std::strerror(error);
    logShell("openpty fail: " + text);
    throw Error("ProcessShell", error, "openpty failed: " + text);
}

void makeNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string lowercaseUUID() { return UnicodeText::lowercased(randomUUIDString()); }

}  // namespace

ProcessShellDelegate::ProcessShellDelegate(std::filesystem::path workingDirectory,
                                           std::shared_ptr<ITeamIsolation> isolation)
    : ProcessShellDelegate(std::move(workingDirectory), std::move(isolation), ProcessRunner::inheritedEnvironment(),
                           std::nullopt, Store::shared()) {}

ProcessShellDelegate::ProcessShellDelegate(std::filesystem::path workingDirectory,
                                           std::shared_ptr<ITeamIsolation> isolation,
                                           std::map<std::string, std::string> baseEnvironment,
                                           std::optional<std::string> shellProgram, DurableShellSessionStore& store)
    : workingDirectory_(std::move(workingDirectory)),
      isolation_(std::move(isolation)),
      baseEnvironment_(std::move(baseEnvironment)),
      shellProgram_(std::move(shellProgram)),
      store_(store) {}

bool ProcessShellDelegate::isForceNew(const std::string& value) {
    const std::string normalized = UnicodeText::lowercased(UnicodeText::trimmed(value));
    return normalized == "1" || normalized == "true" || normalized == "yes";
}

ShellAttachment ProcessShellDelegate::startShell(const ShellRequest& request) const {
    const Placement placement = place(request);
    const std::string id = UnicodeText::trimmed(valueOf(placement.environment, Store::sessionIdEnvKey));
    const bool forceNew = isForceNew(valueOf(placement.environment, Store::forceNewEnvKey));
    const std::string owner = request.userName.value_or("");
    if (!forceNew && !id.empty()) {
        if (auto record = store_.reattach(id, owner)) {
            logShell("shell reattach id=" + id + " pid=" + std::to_string(record->childPID) +
                     " cwd=" + placement.workingDirectory.string());
            return ShellAttachment{std::move(record), true, request.terminal};
        }
    }
    if (forceNew && !id.empty()) store_.discard(id, owner);
    auto attachment = spawnNew(id.empty() ? lowercaseUUID() : id, placement);
    attachment.shell->owner = owner;
    return attachment;
}

ProcessShellDelegate::Placement ProcessShellDelegate::place(const ShellRequest& request) const {
    Placement placement{workingDirectory_, baseEnvironment_, std::nullopt, request.terminal, request.origin};
    if (isolation_ && isolation_->isArmed()) {
        auto claims = TeamChannelTicket::admit(*isolation_, request.userName, request.clientEnvironment);
        const auto user = claims ? std::optional(isolation_->teamSSHUserName(claims->subject)) : request.userName;
        placement.workingDirectory = isolation_->tenantProjectsRoot(user, workingDirectory_);
        placement.tenantID = claims ? std::optional(claims->subject) : isolation_->teamUserID(user.value_or(""));
        if (placement.tenantID) {
            // A teammate's shell starts from its own session and the host's
            // locale, never from the host's environment.
            placement.environment = TeammateEnvironment::build(*isolation_, *placement.tenantID, baseEnvironment_,
                                                               request.clientEnvironment);
            return placement;
        }
    }
    for (const auto& [name, value] : request.clientEnvironment) placement.environment[name] = value;
    return placement;
}

ShellAttachment ProcessShellDelegate::spawnNew(const std::string& id, const Placement& placement) const {
    const std::string cwd = placement.workingDirectory.string();
    logShell("shell start id=" + id + " cwd=" + cwd + " via=openpty+setsid");
    const TerminalSize size = startSize(placement.terminal);
    PseudoTerminal terminal = openTerminal(size);
    SpawnedShell spawned;
    try {
        spawned = spawnShell(terminal.slave, terminal.master, cwd,
                             newShellEnvironment(id, placement, terminal.slavePath()), placement.tenantID);
    } catch (const std::exception& error) {
        closeOpenDescriptor(terminal.master);
        closeOpenDescriptor(terminal.slave);
        logShell(std::string("shell spawn fail: ") + error.what());
        throw;
    }
    closeOpenDescriptor(terminal.slave);
    makeNonBlocking(terminal.master);
    logShell("shell pty ready id=" + id + " pid=" + std::to_string(spawned.process->pid()) +
             " size=" + std::to_string(size.columns) + "x" + std::to_string(size.rows));
    auto record = std::make_unique<Store::ParkedSession>(id, terminal.master, spawned.process, spawned.keepAlive,
                                                         store_.clock().now());
    record->setAttached(true, store_.clock().now());
    return ShellAttachment{std::move(record), false};
}

std::map<std::string, std::string> ProcessShellDelegate::newShellEnvironment(const std::string& id,
                                                                             const Placement& placement,
                                                                             const std::string& terminalPath) const {
    auto environment = placement.environment;
    auto keep = [&](const char* name, std::string fallback) {
        if (!environment.count(name)) environment[name] = std::move(fallback);
    };
    environment["VELTO_PROJECTS_ROOT"] = placement.workingDirectory.string();
    environment[std::string(Store::sessionIdEnvKey)] = id;
    keep("HOME", AppFolders::homeFolder().string());
    environment["SHELL_SESSIONS_DISABLE"] = "1";
    const auto& terminal = placement.terminal;
    environment["TERM"] = terminal && !terminal->term.empty() ? terminal->term : "xterm-256color";
    environment["COLORTERM"] = "truecolor";
    environment["CLICOLOR"] = "1";
    environment["CLICOLOR_FORCE"] = "1";
    environment["FORCE_COLOR"] = "1";
    const TerminalSize size = startSize(terminal);
    environment["COLUMNS"] = std::to_string(size.columns);
    environment["LINES"] = std::to_string(size.rows);
    keep("LSCOLORS", "ExGxBxDxCxEgEdxbxgxcxd");
    environment["PAGER"] = "cat";
    environment["GIT_PAGER"] = "cat";
    environment["LESS"] = "FRX";
    // A teammate's PATH is its session's (TeammateEnvironment).
    if (!placement.tenantID) {
        std::optional<std::string> path;
        if (auto found = environment.find("PATH"); found != environment.end()) path = found->second;
        environment["PATH"] = childSearchPath(path, false);
    }
    // A shell resumed later keeps these: they describe the connection that
    // started it, and a running process's environment is its own.
    SSHSessionOrigin::apply(environment, placement.origin,
                            placement.tenantID ? std::string(TeammateSandbox::kTerminalInside) : terminalPath);
    return environment;
}

ProcessShellDelegate::SpawnedShell ProcessShellDelegate::spawnShell(
    int slave, int master, const std::string& workingDirectory,
    const std::map<std::string, std::string>& environment, const std::optional<std::string>& tenantID) const {
    auto keepAlive = std::make_shared<SpawnArgKeepAlive>();
    if (!keepAlive->setWorkingDirectory(workingDirectory)) throw Error("ProcessShell", -1, "strdup(cwd) failed");
    // A login shell on a terminal, as a terminal's first shell is: named with
    // a leading dash and given no option, it reads the account's login
    // start-up files, and being on a terminal, its interactive ones.
    std::string shell = shellProgram_ ? *shellProgram_ : AccountLoginShell::program();
    if (tenantID) shell = AccountLoginShell::inSandbox(shell);
    auto shellEnvironment = environment;
    shellEnvironment["SHELL"] = shell;
    std::string program = shell;
    if (tenantID) {
        // A teammate's shell runs in its sandbox, still on this terminal as
        // its controlling terminal, so job control and resizing work inside.
        auto confined = TeammateSpawn::confined(*isolation_, *tenantID, {shell}, shellEnvironment, workingDirectory,
                                                TeammateSandbox::Streams::terminal,
                                                AccountLoginShell::loginName(shell));
        program = confined.argv.front();
        keepAlive->setArguments(confined.argv);
        keepAlive->setEnvironment(confined.environment);
    } else {
        keepAlive->setArguments({AccountLoginShell::loginName(shell)});
        keepAlive->setEnvironment(shellEnvironment);
    }
    pid_t pid = spawnPtyShell(slave, master, keepAlive->cwd, keepAlive->argv.data(), keepAlive->envp.data(),
                              program.c_str());
    if (pid < 0) {
        const int error = errno;
        throw Error("ProcessShell", error, std::string("fork failed: ") + std::strerror(error));
    }
    return SpawnedShell{ShellReaper::shared().adopt(pid), std::move(keepAlive)};
}

}  // namespace velto
