#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/hostagent/HostAgentToolContext.hpp"

namespace velto {

// Where a path a model names may lead: the workspace, the projects root and
// the job's extra roots, links resolved. This stops mistakes, not the model,
// which also has a shell.
namespace HostAgentWorkspacePath {

// The path trimmed, taken against the workspace unless absolute, its links
// resolved and cleaned. Throws Error("HostAgent", 3, "Path escapes
// workspace: <path as given>") outside every root, and code 4 "Not found:
// <path as given>" when it must exist and does not.
std::filesystem::path resolve(const std::string& path, const HostAgentToolContext& context, bool allowMissing);

// The allowed roots, links resolved, in search order.
std::vector<std::filesystem::path> allowedRoots(const HostAgentToolContext& context);

// The innermost allowed root holding a resolved path.
std::filesystem::path rootHolding(const std::filesystem::path& resolved, const HostAgentToolContext& context);

}  // namespace HostAgentWorkspacePath
}  // namespace velto
