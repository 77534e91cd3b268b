#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MacAmbervaleKit/ssh/shell/DurableShellSessionStore.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellAttachment.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellProcess.hpp"
#include "MacAmbervaleKit/ssh/exec/SpawnArgKeepAlive.hpp"
#include "MacAmbervaleKit/ssh/SSHSessionOrigin.hpp"
#include "MacAmbervaleKit/ssh/TerminalRequest.hpp"

namespace velto {

// A shell request of one session channel: the environment values its client
// set on the channel, the authenticated user, the terminal its pty-req
// asked for, and the ends of its connection.
struct ShellRequest {
    std::map<std::string, std::string> clientEnvironment;
    std::optional<std::string> userName;
    std::optional<TerminalRequest> terminal = std::nullopt;
    std::optional<SSHSessionOrigin> origin = std::nullopt;
};

// The shell handler of one server start. A shell request either takes back
// the parked shell its client names ("VELTO_SHELL_SESSION_ID"), or starts
// the account's login shell (AccountLoginShell), interactive, on a new
// pseudo-terminal under that id (or a new one), after team isolation
// admitted the user; a teammate's shell runs in the teammate sandbox, and a
// sandbox that cannot be made fails the request. A new
// terminal has the size and type of the client's pty-req (80x24 and
// "xterm-256color" where it gave none).
class ProcessShellDelegate {
public:
    ProcessShellDelegate(std::filesystem::path workingDirectory, std::shared_ptr<ITeamIsolation> isolation);
    // Tests choose the environment the host passes on, the program the shell
    // runs (none: the account's login shell) and the store.
    ProcessShellDelegate(std::filesystem::path workingDirectory, std::shared_ptr<ITeamIsolation> isolation,
                         std::map<std::string, std::string> baseEnvironment,
                         std::optional<std::string> shellProgram, DurableShellSessionStore& store);

    // Resumes or starts the shell of a request. Throws an Error when team
    // isolation refuses the user (nothing is opened then) or when no terminal
    // or process can be made (domain "ProcessShell").
    ShellAttachment startShell(const ShellRequest& request) const;

    // Whether a "VELTO_SHELL_FORCE_NEW" value asks for a new shell.
    static bool isForceNew(const std::string& value);

    DurableShellSessionStore& store() const { return store_; }

private:
    struct SpawnedShell {
        std::shared_ptr<ShellProcess> process;
        std::shared_ptr<SpawnArgKeepAlive> keepAlive;
    };
    struct Placement {
        std::filesystem::path workingDirectory;
        std::map<std::string, std::string> environment;
        std::optional<std::string> tenantID;
        std::optional<TerminalRequest> terminal = std::nullopt;
        std::optional<SSHSessionOrigin> origin = std::nullopt;
    };

    Placement place(const ShellRequest& request) const;
    ShellAttachment spawnNew(const std::string& id, const Placement& placement) const;
    // terminalPath: the new terminal's slave, named in SSH_TTY where the
    // shell sees it.
    std::map<std::string, std::string> newShellEnvironment(const std::string& id, const Placement& placement,
                                                           const std::string& terminalPath) const;
    // Runs the shell on the slave of a terminal pair; the caller closes both
    // descriptors when this throws (domain "ProcessShell").
    SpawnedShell spawnShell(int slave, int master, const std::string& workingDirectory,
                            const std::map<std::string, std::string>& environment,
                            const std::optional<std::string>& tenantID) const;

    std::filesystem::path workingDirectory_;
    std::shared_ptr<ITeamIsolation> isolation_;
    std::map<std::string, std::string> baseEnvironment_;
    std::optional<std::string> shellProgram_;
    DurableShellSessionStore& store_;
};

}  // namespace velto
