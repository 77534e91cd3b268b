#include "MacAmbervaleKit/hostagent/HostAgentMCPTools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>

#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"
#include "protocol/wire/AmbervaleMCPServer.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

// Runs one of the proxy's coroutines to its end on the calling thread: the
// proxy does the work on its own thread and resumes here.
template <class T>
T awaitOnThisThread(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::optional<T> value;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T result) {
        failure = error;
        if (!error) value = std::move(result);
        guard.reset();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

// What is on disk now: the proxy's listing can lag a server just disabled.
std::optional<AmbervaleMCPServer> storedServer(const std::filesystem::path& folder, const std::string& id) {
    try {
        std::ifstream file(folder / (id + ".json"), std::ios::binary);
        if (!file) return std::nullopt;
        std::ostringstream text;
        text << file.rdbuf();
        return AmbervaleMCPServer::fromJSON(parseJSON(text.str()), JSONDateStyle::iso8601);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

HostAgentMCPTools::HostAgentMCPTools(MCPProcessProxy& proxy, std::function<std::filesystem::path()> serverFolder)
    : proxy_(proxy), serverFolder_(std::move(serverFolder)) {}

std::vector<AmbervaleMCPTool> HostAgentMCPTools::allTools() const {
    try {
        return awaitOnThisThread(proxy_.allTools());
    } catch (const std::exception&) {
        return {};
    }
}

HostAgentToolResult HostAgentMCPTools::call(const std::string& name, const std::string& argumentsJSON) const {
    const auto tools = allTools();
    const auto tool = std::find_if(tools.begin(), tools.end(),
                                   [&](const AmbervaleMCPTool& listed) { return listed.namespacedName == name; });
    if (tool == tools.end()) return {"Unknown MCP tool: " + name, true};
    const auto server = storedServer(serverFolder_(), tool->serverId);
    if (!server || !server->enabled) return {"MCP server no longer enabled for " + name, true};
    try {
        const auto reply = awaitOnThisThread(proxy_.callTool(*server, tool->name, argumentsJSON));
        return {reply.text, !reply.ok || reply.isError};
    } catch (const std::exception& failure) {
        return {failure.what(), true};
    }
}

}  // namespace velto
