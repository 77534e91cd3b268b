#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "MacAmbervaleKit/hostagent/HostAgentArguments.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentShell.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolCall.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolContext.hpp"

namespace velto {

// The six git tools, each one command through the agent's shell. The GitHub
// token travels to git in the environment as an extra header for the GitHub
// web origin alone, so a remote elsewhere never receives it.
class HostAgentGitTools {
public:
    // Used when the repository names no committer of its own.
    static constexpr const char* fallbackName = "Velto Agent";
    static constexpr const char* fallbackEmail = "agent@velto-agent.invalid";
    static constexpr const char* defaultGitHubWebOrigin = "https://github.com/";

    // githubWebOrigin: scheme, host and a closing "/"; tests point it at a stand-in.
    HostAgentGitTools(const HostAgentShell& shell, std::string githubWebOrigin = defaultGitHubWebOrigin);

    // A usable "path" inside the roots, else the workspace root; never fails.
    static std::filesystem::path gitWorkingDirectory(const Json& path, const HostAgentToolContext& context);
    std::map<std::string, std::string> gitAuthEnvironment(const std::optional<std::string>& token) const;

    HostAgentToolResult status(const HostAgentArguments& arguments, const HostAgentToolContext& context) const;
    HostAgentToolResult init(const HostAgentArguments& arguments, const HostAgentToolContext& context) const;
    HostAgentToolResult clone(const HostAgentArguments& arguments, const HostAgentToolContext& context) const;
    HostAgentToolResult commit(const HostAgentArguments& arguments, const HostAgentToolContext& context) const;
    HostAgentToolResult push(const HostAgentArguments& arguments, const HostAgentToolContext& context) const;
    HostAgentToolResult checkout(const HostAgentArguments& arguments, const HostAgentToolContext& context) const;

private:
    HostAgentToolResult run(const std::string& command, const std::filesystem::path& cwd,
                            const HostAgentToolContext& context,
                            const std::map<std::string, std::string>& extraEnv = {}) const;

    const HostAgentShell& shell_;
    std::string githubWebOrigin_;
};

}  // namespace velto
