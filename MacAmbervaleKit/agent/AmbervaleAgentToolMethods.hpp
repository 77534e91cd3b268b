#pragma once

#include <span>

#include <string>
#include <vector>

#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "protocol/wire/AmbervaleAutomation.hpp"
#include "protocol/wire/AmbervaleMacScript.hpp"
#include "protocol/wire/AmbervaleJSON.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodEntry.hpp"

namespace velto {


// The host tool stores behind the agent port: "automations.list", "save",
// "delete" and "run" (played back on the current stream engine),
// "scripts.list", "save", "delete" and "purge", and "skills.list", "save",
// "delete" and "content". Every file read and write runs on worker
// threads; the main actor only reads the parameters and shapes the reply.
//
// For a connection that holds ticket claims, a skill pack's folder (and its
// SKILL.md) must lie inside that teammate's roots, for save and for content;
// a saved pack then keeps the folder as the jail resolved it.
//
// The lists show the owner (the PIN, no ticket) whole records; anyone else
// sees a script without its arguments and an automation without the text
// its steps type, which may carry passwords and tokens. The methods that
// change or run the owner's scripts and automations never reach here for a
// teammate (AmbervaleAgentGates::ownerOnlyMethods).
class AmbervaleAgentToolMethods {
public:
    // What anyone but the owner sees of a script and an automation.
    static AmbervaleMacScript publicView(const AmbervaleMacScript& script);
    static AmbervaleAutomation publicView(const AmbervaleAutomation& automation);

    // The methods this group serves, for the dispatcher's table.
    static std::span<const AmbervaleAgentMethodEntry> methods();

    // The "deletedIds" of a purge reply: the strings in order.
    static AmbervaleJSON jsonStrings(const std::vector<std::string>& strings);
    // The "candidates" of a purge reply: {"id", "name", "purpose",
    // "updatedAt"} per candidate, the date as ISO-8601 UTC whole seconds.
    static AmbervaleJSON purgeCandidatesJSON(const std::vector<ScriptsStore::PurgeCandidate>& candidates);
};

}  // namespace velto
