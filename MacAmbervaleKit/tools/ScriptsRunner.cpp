#include "MacAmbervaleKit/tools/ScriptsRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/files/PathJail.hpp"
#include "MacAmbervaleKit/files/PathJailError.hpp"
#include "MacAmbervaleKit/isolation/DisarmedTeamIsolation.hpp"
#include "MacAmbervaleKit/isolation/TeammateEnvironment.hpp"
#include "MacAmbervaleKit/isolation/TeammateSpawn.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPTeamRoots.hpp"
#include "platform/ChildSearchPath.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/RunningProcessGroups.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr const char* kScriptsDomain = "Scripts";
constexpr const char* kShell = "/bin/bash";
// Enough of a file to tell its kind: the magic numbers and a "#!" line.
constexpr std::size_t kHeadBytes = 512;

void logScripts(const std::string& message) { AmbervaleFileLogger::logLine(message, "agent"); }


// ["/a/Projects", "/a/tmp"]
std::string rootsText(const std::vector<std::string>& roots) {
    std::string text = "[";
    for (const auto& root : roots) {
        if (text.size() > 1) text += ", ";
        text += "\"" + root + "\"";
    }
    return text + "]";
}

std::string rejectedLine(const std::string& what, const PathJailError& error) {
    return "scripts.run rejected " + what + " escape '" + error.virtualPath() + "' \xE2\x86\x92 '" +
           error.resolved() + "' roots=" + rootsText(error.roots());
}

// The first bytes of a regular file; nothing for anything else, so a FIFO
// named as a script cannot hold the run before it starts.
std::string headOf(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    std::string head;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        head.resize(kHeadBytes);
        ssize_t got = 0;
        while ((got = ::read(fd, head.data(), head.size())) < 0 && errno == EINTR) {
        }
        head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    ::close(fd);
    return head;
}

bool namesOsascript(const std::string& head) {
    if (!head.starts_with("#!")) return false;
    const std::string line = head.substr(2, head.find('\n') == std::string::npos ? std::string::npos
                                                                                  : head.find('\n') - 2);
    std::size_t start = 0;
    while (start < line.size()) {
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        const std::string word = line.substr(start, end - start);
        const std::size_t slash = word.rfind('/');
        if ((slash == std::string::npos ? word : word.substr(slash + 1)) == "osascript") return true;
        start = end + 1;
    }
    return false;
}

bool hasAppleScriptName(const std::filesystem::path& path) {
    const std::string extension = UnicodeText::lowercased(path.extension().string());
    return extension == ".applescript" || extension == ".scpt" || extension == ".scptd";
}

// The kernel starts it itself: an executable ELF program or "#!" script.
bool runsDirectly(const std::filesystem::path& path, const std::string& head) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        return false;
    }
    return head.starts_with("\x7F" "ELF") || head.starts_with("#!");
}

std::filesystem::path resolveScriptPath(const std::string& requested, const PathJailRoots& roots) {
    try {
        return PathJail::resolveInJail(requested, roots);
    } catch (const PathJailError& error) {
        logScripts(rejectedLine("path", error));
        throw Error(kScriptsDomain, 40, "Script path is outside the jail: " + error.message());
    }
}

std::filesystem::path resolveWorkingDirectory(const std::optional<std::string>& requested,
                                              const std::filesystem::path& script, const PathJailRoots& roots) {
    const std::string trimmed = UnicodeText::trimmed(requested.value_or(""));
    if (trimmed.empty()) return PathJail::resolvingLinks(script.parent_path());
    try {
        return PathJail::resolveInJail(trimmed, roots);
    } catch (const PathJailError& error) {
        logScripts(rejectedLine("cwd", error));
        throw Error(kScriptsDomain, 41, "Script workingDirectory is outside the jail: " + error.message());
    }
}

// Arguments reach neither the log nor anything but the child: the rejected
// line names the argument's position and the roots only.
void checkArguments(const std::vector<std::string>& arguments, const PathJailRoots& roots) {
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        try {
            PathJail::resolvePathArgument(arguments[index], roots);
        } catch (const PathJailError& error) {
            logScripts("scripts.run rejected arg escape (argument " + std::to_string(index + 1) +
                       ") roots=" + rootsText(error.roots()));
            throw Error(kScriptsDomain, 42, "Script argument is outside the jail: " + error.message());
        } catch (const std::exception&) {
            // Only escapes refuse a run; an argument the jail cannot read is
            // passed on like any other text.
        }
    }
}

// A teammate's run, like a teammate's SSH command: the host's variables with
// the teammate's session values laid over them, and a PATH that keeps
// nothing from the owner's home folder. The owner's run inherits the host's.
std::optional<ScriptsRunner::Environment> environmentFor(const ScriptsRunner::Requester& requester) {
    if (!requester.environment && !requester.sshUserName) return std::nullopt;
    ScriptsRunner::Environment environment = ProcessRunner::inheritedEnvironment();
    if (requester.environment) {
        for (const auto& [name, value] : *requester.environment) environment[name] = value;
    }
    ITeamIsolation::dropOwnerSessionVariables(environment);
    const auto path = environment.find("PATH");
    environment["PATH"] =
        childSearchPath(path == environment.end() ? std::nullopt : std::optional(path->second), true);
    return environment;
}

ProcessRequest processRequest(const AmbervaleMacScript& script, const std::filesystem::path& path,
                              bool direct, const std::filesystem::path& workingDirectory, std::int64_t timeout,
                              const std::optional<std::string>& standardInput,
                              const ScriptsRunner::Requester& requester) {
    std::vector<std::string> argv;
    if (!direct) argv.push_back(kShell);
    argv.push_back(path.string());
    argv.insert(argv.end(), script.arguments.begin(), script.arguments.end());
    return ProcessRequest{
        .argv = std::move(argv),
        .environment = environmentFor(requester),
        .workingDirectory = workingDirectory,
        .standardInput = standardInput,
        .timeout = std::chrono::seconds(timeout),
        .timeoutSignals = {{SIGTERM, ScriptsRunner::terminationPause}, {SIGINT}, {SIGKILL}},
        .readAfterExit = ScriptsRunner::captureDeadline,
        .keptBytesPerStream = ScriptsRunner::keptBytesPerStream,
        .endsWithHost = true,
    };
}

AmbervaleMacScriptRunResult appleScriptStandIn(const AmbervaleMacScript& script, const std::filesystem::path& path) {
    return AmbervaleMacScriptRunResult{.ok = false,
                                       .id = script.id,
                                       .name = script.name,
                                       .exitCode = 127,
                                       .stdout = "",
                                       .stderr = "AppleScript is not available on this host: " + path.string(),
                                       .timedOut = false,
                                       .path = path.string()};
}

AmbervaleMacScriptRunResult resultOf(const AmbervaleMacScript& script, const std::filesystem::path& path,
                                     const ProcessResult& process) {
    AmbervaleMacScriptRunResult result;
    result.id = script.id;
    result.name = script.name;
    result.timedOut = process.timedOut;
    if (process.timedOut) {
        result.exitCode = -1;
    } else {
        result.exitCode = process.terminationSignal ? *process.terminationSignal : process.exitCode;
    }
    result.ok = !process.timedOut && result.exitCode == 0;
    result.stdout = ScriptsRunner::outputText(process.standardOutput);
    result.stderr = ScriptsRunner::outputText(process.standardError);
    result.path = path.string();
    return result;
}

// A run that ends 127 could not start (the sandbox's relay refused it, or
// no such command): its line carries the first line the run wrote to its
// error stream, which says why.
std::string startFailureText(const AmbervaleMacScriptRunResult& result) {
    if (result.timedOut || result.exitCode != 127 || result.stderr.empty()) return {};
    return " stderr=" + LogLineText::clientText(result.stderr.substr(0, result.stderr.find('\n')),
                                                LogLineText::kStartFailureBytes);
}

void logDone(const AmbervaleMacScriptRunResult& result) {
    logScripts("scripts.run done id=" + LogLineText::shortID(result.id) + " exit=" + std::to_string(result.exitCode) +
               " timedOut=" + (result.timedOut ? "true" : "false") +
               " out=" + std::to_string(UnicodeText::characterCount(result.stdout)) +
               " err=" + std::to_string(UnicodeText::characterCount(result.stderr)) + startFailureText(result));
}

}  // namespace

ScriptsRunner::ScriptsRunner(std::shared_ptr<ITeamIsolation> isolation)
    : isolation_(isolation ? std::move(isolation) : std::make_shared<DisarmedTeamIsolation>()) {}

AmbervaleMacScriptRunResult ScriptsRunner::run(const AmbervaleMacScript& script,
                                               std::optional<std::int64_t> timeoutSeconds,
                                               const Requester& requester,
                                               const std::filesystem::path& projectsRoot) const {
    return runScript(script, timeoutSeconds, std::nullopt, requester, projectsRoot);
}

AmbervaleMacScriptRunResult ScriptsRunner::exec(const Invocation& invocation, const Requester& requester,
                                                const std::filesystem::path& projectsRoot) const {
    const AmbervaleMacScript script{.id = "exec",
                                    .name = invocation.label,
                                    .purpose = "",
                                    .path = invocation.path,
                                    .arguments = invocation.arguments,
                                    .workingDirectory = invocation.workingDirectory,
                                    .agentEnabled = false,
                                    .ephemeral = std::nullopt,
                                    .updatedAt = std::chrono::system_clock::now()};
    return runScript(script, invocation.timeoutSeconds, invocation.standardInput, requester, projectsRoot);
}

std::optional<std::string> ScriptsRunner::tenantOf(const Requester& requester) const {
    if (requester.tenantID) return requester.tenantID;
    if (!requester.sshUserName || !isolation_->isArmed()) return std::nullopt;
    return isolation_->teamUserID(*requester.sshUserName);
}

PathJailRoots ScriptsRunner::rootsFor(const Requester& requester, const std::filesystem::path& projectsRoot) const {
    if (!requester.sshUserName) return PathJailRoots::unisolated(PathJail::standardize(projectsRoot));
    return SFTPTeamRoots::provider(isolation_, projectsRoot)(requester.sshUserName);
}

AmbervaleMacScriptRunResult ScriptsRunner::runScript(const AmbervaleMacScript& script,
                                                     std::optional<std::int64_t> timeoutSeconds,
                                                     const std::optional<std::string>& standardInput,
                                                     const Requester& requester,
                                                     const std::filesystem::path& projectsRoot) const {
    const PathJailRoots roots = rootsFor(requester, projectsRoot);
    const std::filesystem::path path = resolveScriptPath(script.path, roots);
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        throw Error(kScriptsDomain, 10, "Script file not found: " + path.string());
    }
    const std::filesystem::path workingDirectory = resolveWorkingDirectory(script.workingDirectory, path, roots);
    checkArguments(script.arguments, roots);
    const std::int64_t timeout = clampedTimeout(timeoutSeconds);

    if (isAppleScript(path)) {
        logScripts("scripts.run AppleScript not available id=" + LogLineText::shortID(script.id) + " path=" + path.string());
        auto result = appleScriptStandIn(script, path);
        logDone(result);
        return result;
    }
    const bool direct = runsDirectly(path, headOf(path));
    logScripts("scripts.run start id=" + LogLineText::shortID(script.id) + " name=" + script.name + " path=" + path.string() +
               " timeout=" + std::to_string(timeout) + "s");
    ProcessRequest request = processRequest(script, path, direct, workingDirectory, timeout, standardInput, requester);
    if (auto tenantID = tenantOf(requester)) {
        // A teammate's script runs in its sandbox, from its own session; without
        // one it does not run.
        const auto environment =
            TeammateEnvironment::build(*isolation_, *tenantID, ProcessRunner::inheritedEnvironment(), {});
        auto confined = TeammateSpawn::confined(*isolation_, *tenantID, request.argv, environment, workingDirectory,
                                                TeammateSandbox::Streams::pipes);
        request.argv = std::move(confined.argv);
        request.environment = std::move(confined.environment);
    }
    const ProcessResult process = ProcessRunner::shared().run(request);
    if (process.readCutAfterExit) {
        logScripts("scripts.run capture deadline reached for '" + script.name +
                   "' \xE2\x80\x94 closing pipe so the RPC returns");
    }
    auto result = resultOf(script, path, process);
    logDone(result);
    return result;
}

std::int64_t ScriptsRunner::clampedTimeout(std::optional<std::int64_t> requested) {
    if (!requested) return defaultTimeoutSeconds;
    const std::int64_t atLeast = *requested >= smallestTimeoutSeconds + 1 ? *requested : smallestTimeoutSeconds;
    return std::min(atLeast, largestTimeoutSeconds);
}

std::string ScriptsRunner::outputText(std::string_view bytes) {
    std::string text = repairedUTF8(bytes);
    if (UnicodeText::characterCount(text) <= largestOutputCharacters) return text;
    return UnicodeText::characterPrefix(text, largestOutputCharacters) + std::string(truncationMark);
}

bool ScriptsRunner::isAppleScript(const std::filesystem::path& path) {
    if (hasAppleScriptName(path)) return true;
    const std::string head = headOf(path);
    return head.starts_with("FasdUAS") || namesOsascript(head);
}

void ScriptsRunner::endRunningScripts() noexcept { RunningProcessGroups::signalAll(SIGKILL); }

}  // namespace velto
