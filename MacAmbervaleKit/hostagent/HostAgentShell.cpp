#include "MacAmbervaleKit/hostagent/HostAgentShell.hpp"

#include <signal.h>

#include <exception>
#include <string_view>

#include "MacAmbervaleKit/hostagent/HostAgentWorkspacePath.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/isolation/TeammateEnvironment.hpp"
#include "MacAmbervaleKit/isolation/TeammateSpawn.hpp"
#include "platform/ChildSearchPath.hpp"
#include "platform/LoginShellPath.hpp"
#include "platform/ShellStatus.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

// The prepared PATH goes back in front once the login profile has run. The
// command itself arrives as bash's first argument, never spliced into this
// script's text.
const std::string kLoginScript =
    std::string(LoginShellPath::kPutInFront) + "__velto_command=$1; shift; eval \"$__velto_command\"";

// A kept tail may begin inside a character whose start was dropped.
std::string streamText(const std::string& bytes, bool cut) {
    const std::string_view kept = cut ? withoutCutCharacterAtStart(bytes) : std::string_view(bytes);
    return isValidUTF8(kept) ? std::string(kept) : std::string();
}

}  // namespace

HostAgentShell::HostAgentShell(Options options) : options_(std::move(options)) {}

// Counting the characters of all the kept output (up to 8 MiB) cost more than
// a quick command itself, so only a tail is counted. The tail starts just
// after a line feed: a character always ends there and the next starts
// afresh, so the tail's characters are exactly the whole text's last ones.
// It grows towards the start until it holds enough of them.
std::string HostAgentShell::lastCharacters(const std::string& text, std::size_t count) {
    // A character takes at least one byte.
    if (text.size() <= count) return text;
    std::size_t window = count;
    for (;;) {
        std::size_t start = 0;
        if (window < text.size()) {
            const std::size_t feed = text.rfind('\n', text.size() - window - 1);
            start = feed == std::string::npos ? 0 : feed + 1;
        }
        const std::string_view tail = std::string_view(text).substr(start);
        const std::size_t total = UnicodeText::characterCount(tail);
        if (total >= count || start == 0) {
            if (total <= count) return std::string(tail);
            return std::string(tail.substr(UnicodeText::characterPrefix(tail, total - count).size()));
        }
        window = 2 * tail.size();
    }
}

std::string HostAgentShell::shellQuoted(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

HostAgentShell::Environment HostAgentShell::environmentFor(const Environment& extraEnv,
                                                           const std::optional<std::string>& tenantUserId) const {
    Environment environment =
        options_.startEnvironment ? options_.startEnvironment() : ProcessRunner::inheritedEnvironment();
    if (tenantUserId) {
        // A teammate's job starts from the teammate's session and the host's
        // locale: its own HOME and PATH, nothing else of the owner's.
        if (!options_.isolation) throw TeammateSandboxError("teammate sandbox unavailable: no team isolation");
        environment = TeammateEnvironment::build(*options_.isolation, *tenantUserId, environment, {});
    } else {
        const auto path = environment.find("PATH");
        environment["PATH"] =
            childSearchPath(path == environment.end() ? std::nullopt : std::optional(path->second), false);
    }
    for (const auto& [name, value] : extraEnv) environment[name] = value;
    return environment;
}

HostAgentToolResult HostAgentShell::runShell(const std::string& command, const std::filesystem::path& cwd,
                                             const Environment& extraEnv,
                                             const std::optional<std::string>& tenantUserId,
                                             std::stop_token stop) const {
    ProcessRequest request{
        .argv = {"/bin/bash", "-lc", kLoginScript, "bash", command},
        .workingDirectory = cwd,
        .timeout = options_.timeout,
        .timeoutSignals = {{SIGTERM, options_.grace}, {SIGKILL}},
        .readAfterExit = options_.grace,
        .keptBytesPerStream = options_.keptBytesPerStream,
        .keepsLastBytes = true,
        .stop = std::move(stop),
        .endsWithHost = true,
    };
    ProcessResult result;
    try {
        request.environment = environmentFor(extraEnv, tenantUserId);
        LoginShellPath::carry(*request.environment);
        if (tenantUserId) {
            auto confined = TeammateSpawn::confined(*options_.isolation, *tenantUserId, request.argv,
                                                    *request.environment, cwd, TeammateSandbox::Streams::pipes);
            request.argv = std::move(confined.argv);
            request.environment = std::move(confined.environment);
        }
        result = (options_.runner ? *options_.runner : ProcessRunner::shared()).run(request);
    } catch (const std::exception& failure) {
        return {failure.what(), true};
    }
    if (result.timedOut) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.timeout).count();
        return {"Timed out after " + std::to_string(seconds) + "s", true};
    }
    if (result.stopped) return {"Cancelled", true};
    const std::string out = streamText(result.standardOutput, result.standardOutputBytes > result.standardOutput.size());
    const std::string err = streamText(result.standardError, result.standardErrorBytes > result.standardError.size());
    std::string text = out;
    if (!err.empty()) text += (out.empty() ? "" : "\n") + err;
    text = lastCharacters(text, keptCharacters);
    const int status = shellStatus(result);
    if (text.empty()) text = status == 0 ? "(no output)" : "exit " + std::to_string(status);
    return {text, status != 0};
}

HostAgentToolResult HostAgentShell::runTerminal(const HostAgentArguments& arguments,
                                                const HostAgentToolContext& context) const {
    const std::string command = arguments.text("command");
    if (command.empty()) return {"Empty command", true};
    return runShell(command, context.workspaceRoot, {}, context.tenantUserId, context.stop);
}

// Query and path both follow -e / --, so a query or path that looks like an
// option is searched for, not obeyed.
std::string HostAgentShell::searchCommand(const std::string& query, const std::string& path, const std::string& glob) {
    const std::string trimmedGlob = UnicodeText::trimmed(glob);
    const std::string globPart = trimmedGlob.empty() ? "" : " --glob " + shellQuoted(trimmedGlob);
    const std::string operands = " -e " + shellQuoted(query) + " -- " + shellQuoted(path);
    return "if command -v rg >/dev/null 2>&1; then rg -n -I -S --max-count 40 --max-filesize 1M" + globPart +
           operands + " || true\nelse grep -R -n -I -i --max-count=40" + operands +
           " 2>/dev/null | head -n 80 || true; fi";
}

HostAgentToolResult HostAgentShell::searchCode(const HostAgentArguments& arguments,
                                               const HostAgentToolContext& context) const {
    const std::string query = arguments.text("query");
    if (query.empty()) return {"Provide query", true};
    // The searched folder must lie in the job's roots, as for the file tools;
    // the text itself goes on, so matches are named as the model named it.
    std::string path = UnicodeText::trimmed(arguments.text("path", "."));
    if (path.empty()) path = ".";
    try {
        HostAgentWorkspacePath::resolve(path, context, false);
    } catch (const std::exception& refusal) {
        return {refusal.what(), true};
    }
    const std::string command = searchCommand(query, path, arguments.text("glob"));
    return runShell(command, context.workspaceRoot, {}, context.tenantUserId, context.stop);
}

}  // namespace velto
