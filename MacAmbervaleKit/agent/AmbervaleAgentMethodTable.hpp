#pragma once

#include <span>

#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {

// The one place that lists the agent's method groups. The dispatcher serves
// what the groups declare; a group joins the port by being named here.
class AmbervaleAgentMethodTable {
public:
    // Every group's table, in the order they are listed.
    static std::span<const std::span<const AmbervaleAgentMethodEntry>> groups();
};

}  // namespace velto
