#include "MacAmbervaleKit/agent/AmbervaleAgentMethodTable.hpp"

#include <array>

#include "MacAmbervaleKit/agent/AmbervaleAgentHostAgentMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentLogMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMCPMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMacMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentPortMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentScriptMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentSigningMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentSimulatorMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentStreamMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentToolMethods.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentUSBMethods.hpp"

namespace velto {

std::span<const std::span<const AmbervaleAgentMethodEntry>> AmbervaleAgentMethodTable::groups() {
    static const std::array<std::span<const AmbervaleAgentMethodEntry>, 11> tables{
        AmbervaleAgentPortMethods::methods(),   AmbervaleAgentMacMethods::methods(),
        AmbervaleAgentSimulatorMethods::methods(), AmbervaleAgentStreamMethods::methods(),
        AmbervaleAgentScriptMethods::methods(), AmbervaleAgentToolMethods::methods(),
        AmbervaleAgentLogMethods::methods(),    AmbervaleAgentUSBMethods::methods(),
        AmbervaleAgentSigningMethods::methods(), AmbervaleAgentMCPMethods::methods(),
        AmbervaleAgentHostAgentMethods::methods(),
    };
    return tables;
}

}  // namespace velto
