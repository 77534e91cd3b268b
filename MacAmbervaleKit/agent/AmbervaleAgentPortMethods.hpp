#pragma once

#include <span>

#include <set>
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// "ports.list" and "ports.kill": the listening-ports service behind the
// agent port. lsof and the stop's waits run on worker threads; the main
// actor only reads the parameters and shapes the reply.
//
// A member teammate (a connection whose claims carry neither the role owner
// nor admin) stops only a listener started in its own sandbox
// (TeammateProcessLineage); any other is refused with "scope_denied" and
// why, before a signal is sent.
class AmbervaleAgentPortMethods {
public:
    // The number of ports "ports.list" answers at most.
    static constexpr int kListLimit = 80;

    // Both methods, for the dispatcher's table.
    static std::span<const AmbervaleAgentMethodEntry> methods();

    // Every port the host is configured for or has bound (0 left out): a
    // stop must never take the host's own listeners down.
    static std::set<int> protectedPorts(const AmbervaleAgentMethodContext::Ports& ports);
};

}  // namespace velto
