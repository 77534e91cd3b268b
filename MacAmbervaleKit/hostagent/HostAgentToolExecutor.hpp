#pragma once

#include <functional>
#include <memory>
#include <string>

#include "MacAmbervaleKit/hostagent/HostAgentGitTools.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentShell.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolCall.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolContext.hpp"
#include "protocol/github/GitHubREST.hpp"

namespace velto {

class ITeamIsolation;

// Picks the tool a model called by its exact name and runs it inside the
// job's roots. Never throws: every failure is a result whose text says what
// went wrong, so the model can read it and try again.
//
// A teammate's job calls no MCP tool: the host's MCP servers are the owner's
// processes, unconfined and started with the owner's secrets, so their tools
// would reach past the teammate's sandbox.
class HostAgentToolExecutor {
public:
    // What a teammate's job reads for any MCP tool, followed by the tool's name.
    static constexpr const char* kTeammateMCPRefusal =
        "MCP tools are not available in a teammate's job (the host's MCP servers run outside the teammate's "
        "sandbox): ";

    struct Services {
        HostAgentShell::Options shell{};
        std::string githubWebOrigin = HostAgentGitTools::defaultGitHubWebOrigin;
        // Where the "github_" tools send the job's token.
        GitHubREST::Connection github{};
        // What carries "fetch_url"; tests trust a stand-in's authority through it.
        std::shared_ptr<const HTTPClient> fetchClient = GitHubREST::sharedClient();
        // Calls a namespaced MCP tool with the arguments text unchanged.
        std::function<HostAgentToolResult(const std::string& name, const std::string& argumentsJSON)> mcpCall{};
    };

    explicit HostAgentToolExecutor(Services services);

    HostAgentToolResult executeTool(const std::string& name, const std::string& argumentsJSON,
                                    HostAgentToolContext context) const;

private:
    HostAgentToolResult gitHub(const std::string& name, const std::string& argumentsJSON,
                               const HostAgentToolContext& context) const;
    HostAgentToolResult builtIn(const std::string& name, const HostAgentArguments& arguments,
                                const HostAgentToolContext& context) const;

    Services services_;
    HostAgentShell shell_;
    HostAgentGitTools git_;
};

}  // namespace velto
