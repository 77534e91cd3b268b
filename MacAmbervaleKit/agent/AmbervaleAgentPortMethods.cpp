#include "MacAmbervaleKit/agent/AmbervaleAgentPortMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/ListeningPorts.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

Result portsList(const AmbervaleAgentCall&) {
    auto list = [] { return ListeningPorts::listListeningPorts(AmbervaleAgentPortMethods::kListLimit); };
    auto ports = co_await BlockingWork::run(std::move(list));
    AmbervaleJSON::Array listed;
    listed.reserve(ports.size());
    for (const auto& port : ports) listed.push_back(AmbervaleJSON::fromEncodable(port));
    co_return AmbervaleJSON(std::move(listed));
}

Result portsKill(const AmbervaleAgentCall& call, std::set<int> protectedPorts) {
    const AmbervaleAgentParams params(call.request);
    const auto port = params.integer("port");
    if (!port) throw Error("AmbervaleAgent", -32602, "ports.kill requires params.port");
    const auto pid = params.integer("pid");
    // Named, not a temporary inside co_await: g++ 12 destroys such
    // temporaries twice.
    auto stop = [port = *port, pid, protectedPorts = std::move(protectedPorts)] {
        return ListeningPorts::stopPortListener(port, pid, protectedPorts);
    };
    const pid_t stopped = co_await BlockingWork::run(std::move(stop));
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"ok", AmbervaleJSON(true)}, {"port", AmbervaleJSON(*port)}, {"pid", AmbervaleJSON(stopped)}});
}

}  // namespace

std::set<int> AmbervaleAgentPortMethods::protectedPorts(const AmbervaleAgentServer& server) {
    std::set<int> ports{server.port, server.mediaPort, server.mediaHTTPPort, server.inputPort, server.sshPort};
    for (auto bound : {server.boundPort(), server.boundMediaPort(), server.boundMediaHTTPPort(),
                       server.boundInputPort()}) {
        if (bound) ports.insert(*bound);
    }
    ports.erase(0);
    return ports;
}

void AmbervaleAgentPortMethods::route(AmbervaleAgentServer& server) {
    server.dispatcher().route(AmbervaleRPCMethod::portsList, portsList);
    server.dispatcher().route(AmbervaleRPCMethod::portsKill, [&server](const AmbervaleAgentCall& call) -> Result {
        return portsKill(call, protectedPorts(server));
    });
}

}  // namespace velto
