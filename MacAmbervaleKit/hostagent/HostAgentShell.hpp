#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "MacAmbervaleKit/hostagent/HostAgentArguments.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolCall.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolContext.hpp"

namespace velto {

class IProcessRunner;
class ITeamIsolation;

// Runs the commands of the agent's tools: "/bin/bash -lc" in a folder, with
// the job's PATH, at most two minutes, output bounded, ended as a whole
// process group on time-out or cancel. A teammate's job starts from the
// teammate's session environment and runs in the teammate sandbox. Also the two tools built on it
// directly, run_terminal and search_code.
class HostAgentShell {
public:
    using Environment = std::map<std::string, std::string>;

    struct Options {
        std::chrono::milliseconds timeout = std::chrono::seconds(120);
        // Between SIGTERM and SIGKILL to the group, and how long the pipes are
        // read after bash exits (a background job may hold them for ever).
        std::chrono::milliseconds grace = std::chrono::seconds(2);
        std::size_t keptBytesPerStream = 4 * 1024 * 1024;
        // The environment a command starts from; this process's by default.
        std::function<Environment()> startEnvironment{};
        // Team isolation, for a teammate's tool folder and signing variables.
        std::shared_ptr<ITeamIsolation> isolation{};
        // The process runner; the shared one when absent.
        IProcessRunner* runner = nullptr;
    };

    // The result text keeps at most this many user-perceived characters, the last ones.
    static constexpr std::size_t keptCharacters = 80000;
    // The last `count` user-perceived characters of text (all of it when shorter).
    static std::string lastCharacters(const std::string& text, std::size_t count);

    explicit HostAgentShell(Options options);

    // Never throws; a launch failure, time-out or cancel is an error result.
    HostAgentToolResult runShell(const std::string& command, const std::filesystem::path& cwd,
                                 const Environment& extraEnv, const std::optional<std::string>& tenantUserId,
                                 std::stop_token stop) const;

    HostAgentToolResult runTerminal(const HostAgentArguments& arguments, const HostAgentToolContext& context) const;
    HostAgentToolResult searchCode(const HostAgentArguments& arguments, const HostAgentToolContext& context) const;

    // One literal word for bash, whatever the value holds.
    static std::string shellQuoted(const std::string& value);
    // The search command: ripgrep when bash finds it, else grep.
    static std::string searchCommand(const std::string& query, const std::string& path, const std::string& glob);

    // The environment a command of this job runs with; throws when a
    // teammate's session cannot be made.
    Environment environmentFor(const Environment& extraEnv, const std::optional<std::string>& tenantUserId) const;

private:
    Options options_;
};

}  // namespace velto
