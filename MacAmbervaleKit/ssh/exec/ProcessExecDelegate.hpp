#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MacAmbervaleKit/ssh/exec/AmbervaleSSHClientDialect.hpp"
#include "MacAmbervaleKit/ssh/SSHSessionOrigin.hpp"
#include "MacAmbervaleKit/ssh/TerminalRequest.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

// How one exec request is to be run, decided before anything is started.
struct ExecLaunch {
    std::string command;  // trimmed
    AmbervaleSSHClientDialect dialect = AmbervaleSSHClientDialect::native;
    bool needsStdin = false;
    std::string executable;
    // The name the program is started under (its argv[0]); empty: its path.
    // A login shell's is its file name after a dash ("-zsh").
    std::string argv0;
    std::vector<std::string> arguments;  // argv[1...]
    std::filesystem::path workingDirectory;
    std::map<std::string, std::string> environment;
    // The terminal the client asked for; the command then runs on a
    // pseudo-terminal of that size instead of pipes.
    std::optional<TerminalRequest> terminal;
    // Whether the environment's SSH_TTY is to name that pseudo-terminal,
    // whose path is known only once it is open.
    bool namesTerminal = false;
    // Together, how long output a leftover process holds open may stay quiet
    // after the child's end before the exit is reported anyway.
    std::chrono::milliseconds drainDelay{0};
    std::chrono::milliseconds reportDelay{0};
};

// An exec that team isolation refused; the client reads the message on
// standard error and gets exit status 126.
struct ExecDenial {
    std::string message;  // "velto: <reason>\n"
};

using ExecPlan = std::variant<ExecLaunch, ExecDenial>;

// The exec handler of one server start: turns an exec request (its command,
// the environment its own channel set, the authenticated user) into the
// account's login shell (AccountLoginShell) with the right arguments,
// working directory and environment, after team isolation admitted it. A
// teammate's command runs in the teammate sandbox; one that cannot be made
// denies the exec with the cause.
class ProcessExecDelegate {
public:
    struct Request {
        std::string command;
        std::map<std::string, std::string> clientEnvironment;
        std::optional<std::string> userName;
        std::optional<TerminalRequest> terminal = std::nullopt;
        // The connection's ends; none leaves SSH_CONNECTION and SSH_CLIENT unset.
        std::optional<SSHSessionOrigin> origin = std::nullopt;
    };

    // The commands that pipe a script to bash (AmbervaleSSHClientDialect's
    // needsStdin) name bash, and their script is bash's, whatever the
    // account's shell.
    static constexpr const char* kBash = "/bin/bash";
    static constexpr int kDeniedStatus = 126;
    static constexpr int kLaunchFailedStatus = 127;

    ProcessExecDelegate(std::filesystem::path workingDirectory, std::shared_ptr<ITeamIsolation> isolation);
    ProcessExecDelegate(std::filesystem::path workingDirectory, std::shared_ptr<ITeamIsolation> isolation,
                        std::map<std::string, std::string> baseEnvironment,
                        std::optional<std::string> loginShell = std::nullopt);

    // Records one environment request of a channel into that channel's table.
    // Names starting with "VELTO_" are logged; a session ticket only as present.
    static void setClientEnvironment(std::map<std::string, std::string>& channelEnvironment, const std::string& value,
                                     const std::string& name);

    ExecPlan plan(const Request& request) const;

    // A shell request without a terminal (a script piped into ssh): the
    // login shell reads the client's data as its script on pipes, and its
    // output and exit status go back as a command's would. It is placed,
    // admitted and confined as an exec is; the request's command is unused.
    ExecPlan planPipedShell(const Request& request) const;

    // The shell commands run in: the one given at creation, else the
    // account's login shell as it is now.
    std::string loginShell() const;

    const std::filesystem::path& workingDirectory() const { return workingDirectory_; }

private:
    struct Admission {
        std::filesystem::path workingDirectory;
        std::optional<std::string> tenantID;
    };

    // Which program a launch runs: the login shell (the account's, or what
    // the teammate's sandbox shows), or the program it names (bash).
    enum class Program { loginShell, named };

    // Where and how a launch whose arguments are chosen runs: its program,
    // working directory, team admission, environment, sandbox and delays.
    ExecPlan placed(const Request& request, ExecLaunch launch, Program program) const;
    Admission admit(const Request& request) const;
    void confine(ExecLaunch& launch, const std::string& tenantID) const;
    std::map<std::string, std::string> environmentFor(const Request& request, const ExecLaunch& launch,
                                                      const std::optional<std::string>& tenantID) const;

    std::filesystem::path workingDirectory_;
    std::shared_ptr<ITeamIsolation> isolation_;
    std::map<std::string, std::string> baseEnvironment_;
    std::optional<std::string> loginShell_;
};

}  // namespace velto
