#include "MacAmbervaleKit/agent/AmbervaleAgentMCPMethods.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

AmbervaleJSON serverJSON(const AmbervaleMCPServer& server) {
    return AmbervaleJSON::fromJSON(server.toJSON(JSONDateStyle::iso8601));
}

// A JSON string member sets the variable, null removes it, anything else is
// left alone; no changes at all unless "env" is an object.
std::optional<HostMCPServerStore::EnvironmentChanges> environmentChanges(const AmbervaleAgentParams& params) {
    const AmbervaleJSON* env = params.param("env");
    const auto members = env ? env->objectValue() : std::nullopt;
    if (!members) return std::nullopt;
    HostMCPServerStore::EnvironmentChanges changes;
    for (const auto& [name, value] : *members) {
        if (value.isNull()) {
            changes[name] = std::nullopt;
        } else if (auto text = value.stringValue()) {
            changes[name] = std::move(*text);
        }
    }
    return changes;
}

Result mcpList(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const bool wholeRecords = call.caller.speaksForOwner();
    const auto store = context.mcpStore();
    auto list = [store] { return store().list(); };
    const auto servers = co_await BlockingWork::run(call.caller.party, std::move(list));
    AmbervaleJSON::Array listed;
    for (const auto& server : servers) {
        listed.push_back(serverJSON(wholeRecords ? server : AmbervaleAgentMCPMethods::publicView(server)));
    }
    co_return AmbervaleJSON(std::move(listed));
}

Result mcpSave(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto store = context.mcpStore();
    MCPProcessProxy& proxy = context.mcpProxy()();
    const AmbervaleAgentParams params(call.request);
    const AmbervaleJSON* record = params.param("server");
    if (!record) AmbervaleAgentParams::refuse("mcp.save requires params.server");
    auto save = [store, server = AmbervaleMCPServer::fromJSON(record->toJSON(), JSONDateStyle::iso8601),
                 changes = environmentChanges(params)] { return store().save(server, changes); };
    const AmbervaleMCPServer saved = co_await BlockingWork::run(call.caller.party, std::move(save));
    // The running server still has the old command and secrets.
    co_await proxy.dropSession(saved.id);
    co_return serverJSON(saved);
}

Result mcpDelete(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const auto store = context.mcpStore();
    MCPProcessProxy& proxy = context.mcpProxy()();
    auto id = AmbervaleAgentParams(call.request).string("id");
    if (!id || id->empty()) AmbervaleAgentParams::refuse("mcp.delete requires params.id");
    // The running server goes first: it holds the secrets in its
    // environment and would go on serving with them whatever becomes of
    // their removal.
    co_await proxy.dropSession(*id);
    auto remove = [store, id = *id] { store().remove(id); };
    std::exception_ptr stayed;
    try {
        co_await BlockingWork::run(call.caller.party, std::move(remove));
    } catch (...) {
        stayed = std::current_exception();
    }
    // A call that came meanwhile may have started it again.
    proxy.dropSessionSoon(*id);
    if (stayed) std::rethrow_exception(stayed);
    co_return AmbervaleJSON(true);
}

Result mcpTools(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall&) {
    MCPProcessProxy& proxy = context.mcpProxy()();
    const auto tools = co_await proxy.allTools();
    AmbervaleJSON::Array listed;
    for (const auto& tool : tools) listed.push_back(AmbervaleJSON::fromJSON(tool.toJSON()));
    co_return AmbervaleJSON(std::move(listed));
}

// The arguments: "arguments" (any value), else the text of "argumentsJSON",
// else {}. A decoded value is written once, straight into the request.
MCPToolArguments argumentsOf(const AmbervaleAgentParams& params) {
    if (const AmbervaleJSON* arguments = params.param("arguments")) return MCPToolArguments(arguments->toJSON());
    return params.string("argumentsJSON").value_or("{}");
}

Result mcpCall(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    MCPProcessProxy& proxy = context.mcpProxy()();
    const AmbervaleAgentParams params(call.request);
    const std::string serverID = params.string("serverId").value_or(params.text("id"));
    const std::string tool = params.string("tool").value_or(params.text("name"));
    if (serverID.empty() || tool.empty()) AmbervaleAgentParams::refuse("mcp.call requires params.serverId and params.tool");
    AmbervaleFileLogger::logLine("mcp.call server=" + serverID + " tool=" + tool, "mcp");
    MCPToolArguments arguments = argumentsOf(params);
    auto result = co_await proxy.callStoredTool(serverID, tool, std::move(arguments));
    if (!result) AmbervaleAgentParams::refuse("MCP server not found or disabled: " + serverID);
    // The members of AmbervaleMCPCallResult::toJSON, with the reply's text moved rather than copied twice.
    co_return AmbervaleJSON::Object{
        {"ok", result->ok}, {"text", std::move(result->text)}, {"isError", result->isError}};
}

}  // namespace

AmbervaleMCPServer AmbervaleAgentMCPMethods::publicView(const AmbervaleMCPServer& server) {
    AmbervaleMCPServer shown = server;
    shown.command.clear();
    shown.args.clear();
    shown.envKeys.clear();
    return shown;
}

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentMCPMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::mcpList, mcpList},     {AmbervaleRPCMethod::mcpSave, mcpSave},
        {AmbervaleRPCMethod::mcpDelete, mcpDelete}, {AmbervaleRPCMethod::mcpTools, mcpTools},
        {AmbervaleRPCMethod::mcpCall, mcpCall},
    };
    return table;
}

}  // namespace velto
