#include "MacAmbervaleKit/agent/AmbervaleAgentPortMethods.hpp"

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/device/ListeningPorts.hpp"
#include "MacAmbervaleKit/isolation/TeammateProcessLineage.hpp"
#include "platform/TeammateSandbox.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

Result portsList(AmbervaleAgentMethodContext&, const AmbervaleAgentCall& call) {
    auto list = [] { return ListeningPorts::listListeningPorts(AmbervaleAgentPortMethods::kListLimit); };
    auto ports = co_await BlockingWork::run(call.caller.party, std::move(list));
    AmbervaleJSON::Array listed;
    listed.reserve(ports.size());
    for (const auto& port : ports) listed.push_back(AmbervaleJSON::fromEncodable(port));
    co_return AmbervaleJSON(std::move(listed));
}

// A teammate owner or admin stops listeners the host started, itself or in
// any sandbox, and nothing else: on a root host "the owner's user" is root,
// whose other processes are the system's services.
ListeningPorts::StopCheck startedByHost(std::int64_t port) {
    return [port](const PortListenerPin& listener) {
        if (TeammateProcessLineage::descendsFrom(listener.pid()) && listener.isAlive()) return;
        AmbervaleAgentGates::refuseTeammate("a teammate stops only a listener the host or a sandbox started, "
                                            "and the one on port " +
                                            std::to_string(port) + " is not");
    };
}

// Runs on the worker, where the teammate's folder may be made.
ListeningPorts::StopCheck inSandboxOf(ITeamIsolation& isolation, std::string member, std::int64_t port) {
    return [&isolation, member = std::move(member), port](const PortListenerPin& listener) {
        bool own = false;
        try {
            own = TeammateProcessLineage::startedInSandboxOf(listener.pid(), isolation.ensureTenantRoot(member),
                                                             TeammateSandbox::shared().execProgram());
        } catch (const std::exception&) {
            // No tenant folder or no sandbox program: nothing of the member's runs.
        }
        // What /proc said was the pinned listener's only while it still lives.
        if (own && listener.isAlive()) return;
        AmbervaleAgentGates::refuseTeammate("a member teammate stops only a listener started in its own sandbox, "
                                            "and the one on port " +
                                            std::to_string(port) + " is not");
    };
}

Result portsKill(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    std::set<int> protectedPorts = AmbervaleAgentPortMethods::protectedPorts(context.ports());
    const AmbervaleAgentParams params(call.request);
    const auto port = params.integer("port");
    if (!port) throw Error("AmbervaleAgent", -32602, "ports.kill requires params.port");
    const auto pid = params.integer("pid");
    ListeningPorts::StopCheck mayStop;
    if (const auto teammate = call.caller.teammate()) {
        mayStop = call.caller.hasAdminRole() ? startedByHost(*port)
                                             : inSandboxOf(context.gates().isolation(), *teammate, *port);
    }
    // Named, not a temporary inside co_await: g++ 12 destroys such
    // temporaries twice.
    auto stop = [port = *port, pid, protectedPorts = std::move(protectedPorts), mayStop = std::move(mayStop)] {
        return ListeningPorts::stopPortListener(port, pid, protectedPorts, ProcessRunner::shared(), mayStop);
    };
    const pid_t stopped = co_await BlockingWork::runAlone(std::move(stop));
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"ok", AmbervaleJSON(true)}, {"port", AmbervaleJSON(*port)}, {"pid", AmbervaleJSON(stopped)}});
}

}  // namespace

std::set<int> AmbervaleAgentPortMethods::protectedPorts(const AmbervaleAgentMethodContext::Ports& ports) {
    std::set<int> kept{ports.agent, ports.media, ports.mediaHTTP, ports.input, ports.ssh};
    for (auto bound : {ports.boundAgent, ports.boundMedia, ports.boundMediaHTTP, ports.boundInput}) {
        if (bound) kept.insert(*bound);
    }
    kept.erase(0);
    return kept;
}

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentPortMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::portsList, portsList},
        {AmbervaleRPCMethod::portsKill, portsKill},
    };
    return table;
}

}  // namespace velto
