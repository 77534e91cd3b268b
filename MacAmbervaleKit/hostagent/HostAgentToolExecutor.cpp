#include "MacAmbervaleKit/hostagent/HostAgentToolExecutor.hpp"

#include <exception>
#include <map>
#include <system_error>

#include "MacAmbervaleKit/hostagent/HostAgentFileTools.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {
namespace {

using Tool = HostAgentToolResult (*)(const HostAgentArguments&, const HostAgentToolContext&);

const std::map<std::string, Tool, std::less<>>& fileTools() {
    static const std::map<std::string, Tool, std::less<>> tools{
        {"list_dir", HostAgentFileTools::listDir},       {"read_file", HostAgentFileTools::readFile},
        {"write_file", HostAgentFileTools::writeFile},   {"create_dir", HostAgentFileTools::createDir},
        {"move_path", HostAgentFileTools::movePath},     {"delete_path", HostAgentFileTools::deletePath}};
    return tools;
}

}  // namespace

HostAgentToolExecutor::HostAgentToolExecutor(Services services)
    : services_(std::move(services)), shell_(services_.shell), git_(shell_, services_.githubWebOrigin) {}

HostAgentToolResult HostAgentToolExecutor::executeTool(const std::string& name, const std::string& argumentsJSON,
                                                       HostAgentToolContext context) const {
    if (name.starts_with("mcp.")) {
        if (context.tenantUserId) return {kTeammateMCPRefusal + name, true};
        if (!services_.mcpCall) return {"Unknown MCP tool: " + name, true};
        return services_.mcpCall(name, argumentsJSON);
    }
    const HostAgentArguments arguments(argumentsJSON);
    if (name.starts_with("github_")) return gitHub(name, argumentsJSON, context);
    if (name == "fetch_url") {
        const auto answer = GitHubREST::fetchURL(arguments.text("url"), *services_.fetchClient, context.stop,
                                                 context.tenantUserId.has_value());
        return {answer.text, answer.isError};
    }
    try {
        if (services_.shell.isolation && services_.shell.isolation->isArmed()) {
            context.teamSharedRoot = services_.shell.isolation->teamSharedRoot();
        }
        return builtIn(name, arguments, context);
    } catch (const std::system_error& failure) {
        return {failure.code().message(), true};
    } catch (const std::exception& failure) {
        return {failure.what(), true};
    }
}

HostAgentToolResult HostAgentToolExecutor::gitHub(const std::string& name, const std::string& argumentsJSON,
                                                  const HostAgentToolContext& context) const {
    Json arguments = Json::object();
    try {
        arguments = parseJSON(argumentsJSON);
    } catch (const std::exception&) {
        // Unreadable arguments read as none; the tool then names what is missing.
    }
    if (!arguments.is_object()) arguments = Json::object();
    GitHubREST::Connection connection = services_.github;
    connection.stop = context.stop;
    const auto answer = GitHubREST::runTool(name, arguments, context.githubToken, connection);
    return {answer.text, answer.isError};
}

HostAgentToolResult HostAgentToolExecutor::builtIn(const std::string& name, const HostAgentArguments& arguments,
                                                   const HostAgentToolContext& context) const {
    if (const auto tool = fileTools().find(name); tool != fileTools().end()) return tool->second(arguments, context);
    if (name == "run_terminal") return shell_.runTerminal(arguments, context);
    if (name == "search_code") return shell_.searchCode(arguments, context);
    if (name == "git_status") return git_.status(arguments, context);
    if (name == "git_init") return git_.init(arguments, context);
    if (name == "git_clone") return git_.clone(arguments, context);
    if (name == "git_commit") return git_.commit(arguments, context);
    if (name == "git_push") return git_.push(arguments, context);
    if (name == "git_checkout") return git_.checkout(arguments, context);
    return {"Unknown tool: " + name, true};
}

}  // namespace velto
