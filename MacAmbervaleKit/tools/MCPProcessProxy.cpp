#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>

#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"

namespace velto {
namespace {

std::atomic<MCPProcessProxy*> sharedProxy{nullptr};

}  // namespace

MCPProcessProxy::MCPProcessProxy(HostMCPServerStore* store, Clock& clock, MCPSessions::Limits limits)
    : store_(store), sessions_([this]() -> HostMCPServerStore& { return this->store(); }, clock, limits) {}

HostMCPServerStore& MCPProcessProxy::store() const { return store_ ? *store_ : HostMCPServerStore::shared(); }

MCPProcessProxy::~MCPProcessProxy() {
    boost::asio::post(thread_, exclusive([this] { sessions_.closeAll(); }));
    thread_.join();
}

MCPProcessProxy& MCPProcessProxy::shared() {
    // Never destroyed: its thread forked the servers, which die with it.
    static MCPProcessProxy* proxy = [] {
        auto* made = new MCPProcessProxy();
        sharedProxy.store(made);
        return made;
    }();
    return *proxy;
}

MCPProcessProxy* MCPProcessProxy::sharedIfMade() { return sharedProxy.load(); }

boost::asio::awaitable<std::vector<AmbervaleMCPTool>> MCPProcessProxy::allTools() {
    auto work = exclusive([this] { return sessions_.allTools(); });
    co_return co_await BlockingWork::runOn(thread_.get_executor(), std::move(work));
}

boost::asio::awaitable<std::vector<AmbervaleMCPTool>> MCPProcessProxy::listTools(AmbervaleMCPServer server) {
    auto work = exclusive([this, server = std::move(server)] { return sessions_.listTools(server); });
    co_return co_await BlockingWork::runOn(thread_.get_executor(), std::move(work));
}

boost::asio::awaitable<AmbervaleMCPCallResult> MCPProcessProxy::callTool(AmbervaleMCPServer server, std::string tool,
                                                                        MCPToolArguments arguments) {
    auto work = exclusive([this, server = std::move(server), tool = std::move(tool),
                           arguments = std::move(arguments)] { return sessions_.callTool(server, tool, arguments); });
    co_return co_await BlockingWork::runOn(thread_.get_executor(), std::move(work));
}

boost::asio::awaitable<std::optional<AmbervaleMCPCallResult>> MCPProcessProxy::callStoredTool(
    std::string serverKey, std::string tool, MCPToolArguments arguments) {
    auto onCaller = co_await callOnCaller(serverKey, tool, arguments);
    if (onCaller) co_return onCaller;
    auto work = exclusive([this, key = std::move(serverKey), tool = std::move(tool),
                           arguments = std::move(arguments)]() -> std::optional<AmbervaleMCPCallResult> {
        // Read through the store's cache too, so that the calls after this
        // one find the record in memory and stay on their caller's executor.
        store().list();
        const auto server = store().find(key);
        if (!server || !server->enabled) return std::nullopt;
        return sessions_.callTool(*server, tool, arguments);
    });
    co_return co_await BlockingWork::runOn(thread_.get_executor(), std::move(work));
}

boost::asio::awaitable<std::optional<AmbervaleMCPCallResult>> MCPProcessProxy::callOnCaller(
    const std::string& serverKey, const std::string& tool, const MCPToolArguments& arguments) {
    const auto hold = gate_.tryAcquire();
    // No running server, no call here: the store may not even be made yet,
    // and making the host's opens the keyring.
    if (!hold || sessions_.sessionCount() == 0) co_return std::nullopt;
    const auto server = store().findCached(serverKey);
    if (!server || !server->enabled) co_return std::nullopt;
    co_return co_await sessions_.callOpenSession(*server, tool, arguments);
}

boost::asio::awaitable<void> MCPProcessProxy::dropSession(std::string serverID) {
    auto work = exclusive([this, id = std::move(serverID)] { sessions_.dropSession(id); });
    co_await BlockingWork::runOn(thread_.get_executor(), std::move(work));
}

void MCPProcessProxy::dropSessionSoon(std::string serverID) {
    boost::asio::post(thread_, exclusive([this, id = std::move(serverID)] { sessions_.dropSession(id); }));
}

void MCPProcessProxy::dropSessionAndWait(std::string serverID) {
    std::packaged_task<void()> drop(exclusive([this, id = std::move(serverID)] { sessions_.dropSession(id); }));
    auto dropped = drop.get_future();
    boost::asio::post(thread_, std::move(drop));
    dropped.get();
}

void MCPProcessProxy::closeAll() {
    sessions_.endAllChildren();
    boost::asio::post(thread_, exclusive([this] { sessions_.closeAll(); }));
}

}  // namespace velto
