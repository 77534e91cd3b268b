#include "MacAmbervaleKit/hostagent/HostAgentGitTools.hpp"

#include <exception>
#include <system_error>

#include "MacAmbervaleKit/hostagent/HostAgentWorkspacePath.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

std::string quoted(const std::string& value) { return HostAgentShell::shellQuoted(value); }

// A value git would read as an option ("--upload-pack=…") runs nothing.
std::optional<HostAgentToolResult> optionLike(std::initializer_list<std::string> values) {
    for (const auto& value : values) {
        if (value.starts_with("-")) return HostAgentToolResult{"Refusing an option-like value: " + value, true};
    }
    return std::nullopt;
}

std::string trimmedOr(const std::string& value, const std::string& fallback) {
    const std::string trimmed = UnicodeText::trimmed(value);
    return trimmed.empty() ? fallback : trimmed;
}

}  // namespace

HostAgentGitTools::HostAgentGitTools(const HostAgentShell& shell, std::string githubWebOrigin)
    : shell_(shell), githubWebOrigin_(std::move(githubWebOrigin)) {}

std::filesystem::path HostAgentGitTools::gitWorkingDirectory(const Json& path, const HostAgentToolContext& context) {
    const std::string text = path.is_string() ? UnicodeText::trimmed(path.get<std::string>()) : std::string();
    if (text.empty()) return context.workspaceRoot;
    try {
        return HostAgentWorkspacePath::resolve(text, context, false);
    } catch (const std::exception&) {
        return context.workspaceRoot;
    }
}

std::map<std::string, std::string> HostAgentGitTools::gitAuthEnvironment(const std::optional<std::string>& token) const {
    if (!token || token->empty()) return {};
    return {{"GIT_TERMINAL_PROMPT", "0"},
            {"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "http." + githubWebOrigin_ + ".extraHeader"},
            {"GIT_CONFIG_VALUE_0", "Authorization: Bearer " + *token}};
}

HostAgentToolResult HostAgentGitTools::run(const std::string& command, const std::filesystem::path& cwd,
                                           const HostAgentToolContext& context,
                                           const std::map<std::string, std::string>& extraEnv) const {
    return shell_.runShell(command, cwd, extraEnv, context.tenantUserId, context.stop);
}

HostAgentToolResult HostAgentGitTools::status(const HostAgentArguments& arguments,
                                              const HostAgentToolContext& context) const {
    return run("git status --porcelain=v1 -b", gitWorkingDirectory(arguments.value("path"), context), context);
}

HostAgentToolResult HostAgentGitTools::init(const HostAgentArguments& arguments,
                                            const HostAgentToolContext& context) const {
    return run("git init", gitWorkingDirectory(arguments.value("path"), context), context);
}

HostAgentToolResult HostAgentGitTools::clone(const HostAgentArguments& arguments,
                                             const HostAgentToolContext& context) const {
    const std::string url = arguments.text("url");
    const std::string dest = arguments.text("dest");
    if (url.empty() || dest.empty()) return {"Provide url and dest", true};
    if (auto refused = optionLike({url, dest})) return *refused;
    std::filesystem::path target;
    try {
        target = HostAgentWorkspacePath::resolve(dest, context, true);
        std::filesystem::create_directories(target.parent_path());
    } catch (const std::system_error& failure) {
        return {failure.code().message(), true};
    } catch (const std::exception& failure) {
        return {failure.what(), true};
    }
    return run("git clone --depth 1 -- " + quoted(url) + " " + quoted(target.string()), context.workspaceRoot, context,
               gitAuthEnvironment(context.githubToken));
}

HostAgentToolResult HostAgentGitTools::commit(const HostAgentArguments& arguments,
                                              const HostAgentToolContext& context) const {
    const std::string message = arguments.text("message");
    if (message.empty()) return {"Provide message", true};
    const std::string script =
        "git add -A\n"
        "if git diff --cached --quiet; then echo '(nothing to commit)'; exit 0; fi\n"
        "if git config user.email >/dev/null 2>&1 && git config user.name >/dev/null 2>&1; then\n"
        "  git commit -m " + quoted(message) + "\n"
        "else\n"
        "  git -c user.email=" + std::string(fallbackEmail) + " -c user.name='" + fallbackName + "' commit -m " +
        quoted(message) + "\n"
        "fi";
    return run(script, gitWorkingDirectory(arguments.value("path"), context), context);
}

HostAgentToolResult HostAgentGitTools::push(const HostAgentArguments& arguments,
                                            const HostAgentToolContext& context) const {
    const std::string remote = trimmedOr(arguments.text("remote"), "origin");
    const std::string branch = trimmedOr(arguments.text("branch"), "HEAD");
    if (auto refused = optionLike({remote, branch})) return *refused;
    return run("git push -u -- " + quoted(remote) + " " + quoted(branch),
               gitWorkingDirectory(arguments.value("path"), context), context, gitAuthEnvironment(context.githubToken));
}

HostAgentToolResult HostAgentGitTools::checkout(const HostAgentArguments& arguments,
                                                const HostAgentToolContext& context) const {
    const std::string branch = arguments.text("branch");
    if (branch.empty()) return {"Provide branch", true};
    if (auto refused = optionLike({branch})) return *refused;
    const std::string command = (arguments.flag("create") ? "git checkout -b " : "git checkout ") + quoted(branch);
    return run(command, gitWorkingDirectory(arguments.value("path"), context), context);
}

}  // namespace velto
