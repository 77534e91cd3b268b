#include "MacAmbervaleKit/tools/MCPProcessProxy.hpp"

#include <boost/asio/post.hpp>

#include <atomic>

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
    auto work = exclusive([this, madeAt = sessions_.endCount(server.id), server = std::move(server)] {
        return sessions_.listTools(server, madeAt);
    });
    co_return co_await BlockingWork::runOn(thread_.get_executor(), std::move(work));
}

boost::asio::awaitable<AmbervaleMCPCallResult> MCPProcessProxy::callTool(AmbervaleMCPServer server, std::string tool,
                                                                        MCPToolArguments arguments) {
    auto work = exclusive([this, madeAt = sessions_.endCount(server.id), server = std::move(server),
                           tool = std::move(tool), arguments = std::move(arguments)] {
        return sessions_.callTool(server, tool, arguments, madeAt);
    });
    co_return co_await BlockingWork::runOn(thread_.get_executor(), std::move(work));
}

boost::asio::awaitable<std::optional<AmbervaleMCPCallResult>> MCPProcessProxy::callStoredTool(
    std::string serverKey, std::string tool, MCPToolArguments arguments) {
    auto onCaller = co_await callOnCaller(serverKey, tool, arguments);
    if (onCaller) co_return onCaller;
    // The key may be a name: every server's end count as it stands now, the
    // one the key finds read from them once it is known.
    auto work = exclusive([this, key = std::move(serverKey), tool = std::move(tool),
                           arguments = std::move(arguments),
                           madeAt = sessions_.endCounts()]() -> std::optional<AmbervaleMCPCallResult> {
        // Read through the store's cache too, so that the calls after this
        // one find the record in memory and stay on their caller's executor.
        store().list();
        const auto server = store().find(key);
        if (!server || !server->enabled) return std::nullopt;
        const auto counted = madeAt.find(server->id);
        return sessions_.callTool(*server, tool, arguments, counted == madeAt.end() ? 0 : counted->second);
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
    // A wait on the server's end, which the server decides within a bound.
    // Named, not a temporary in the co_await expression: g++ 12 may destroy
    // such temporaries twice.
    auto end = [this, serverID] { sessions_.endSessionAndWait(serverID); };
    co_await BlockingWork::runAlone(std::move(end));
    forgetEndedSessions();
}

void MCPProcessProxy::dropSessionSoon(std::string serverID) {
    sessions_.endSession(serverID);
    forgetEndedSessions();
}

void MCPProcessProxy::dropSessionAndWait(std::string serverID) {
    sessions_.endSessionAndWait(serverID);
    forgetEndedSessions();
}

// In turn behind the exchanges queued, which the end fails as they come.
void MCPProcessProxy::forgetEndedSessions() {
    boost::asio::post(thread_, exclusive([this] { sessions_.dropEndedSessions(); }));
}

void MCPProcessProxy::closeAll() {
    sessions_.endAllChildren();
    boost::asio::post(thread_, exclusive([this] { sessions_.closeAll(); }));
}

}  // namespace velto
