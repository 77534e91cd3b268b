#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velto {

// What every tool of a job works within, taken from the job.
struct HostAgentToolContext {
    std::filesystem::path workspaceRoot{};
    std::filesystem::path projectsRoot{};
    std::vector<std::filesystem::path> extraAllowedRoots{};
    // The teammate the job runs for; none for the host's owner.
    std::optional<std::string> tenantUserId{};
    std::optional<std::string> githubToken{};
    // The armed team's shared folder, which no tool moves or deletes.
    std::optional<std::filesystem::path> teamSharedRoot{};
    // Requested when the job is cancelled: a running command is ended.
    std::stop_token stop{};
};

}  // namespace velto
