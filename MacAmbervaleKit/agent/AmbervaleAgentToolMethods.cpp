#include "MacAmbervaleKit/agent/AmbervaleAgentToolMethods.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MacAmbervaleKit/agent/AmbervaleAgentGates.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentMethodContext.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPTeamRoots.hpp"
#include "MacAmbervaleKit/tools/AutomationsRunner.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

Error invalidParams(const std::string& text) { return Error("AmbervaleAgent", -32602, text); }

// Records as the stores keep them: dates as ISO-8601 text.
template <class Record>
AmbervaleJSON recordJSON(const Record& record) {
    if constexpr (requires { record.toJSON(JSONDateStyle::iso8601); }) {
        return AmbervaleJSON::fromJSON(record.toJSON(JSONDateStyle::iso8601));
    } else {
        return AmbervaleJSON::fromJSON(record.toJSON());
    }
}

template <class Record>
AmbervaleJSON recordsJSON(const std::vector<Record>& records) {
    AmbervaleJSON::Array listed;
    listed.reserve(records.size());
    for (const auto& record : records) listed.push_back(recordJSON(record));
    return AmbervaleJSON(std::move(listed));
}

// A record parameter as it arrived, dates read as ISO-8601; a decoding error
// is the reply, an absent one the method's own refusal.
template <class Record>
Record recordParam(const AmbervaleAgentCall& call, std::string_view name, const std::string& missing) {
    const AmbervaleJSON* value = AmbervaleAgentParams(call.request).param(name);
    if (!value) throw invalidParams(missing);
    return Record::fromJSON(value->toJSON(), JSONDateStyle::iso8601);
}

// A non-empty "id", or the method's refusal.
std::string requiredId(const AmbervaleAgentCall& call, const std::string& missing) {
    auto id = AmbervaleAgentParams(call.request).string("id");
    if (!id || id->empty()) throw invalidParams(missing);
    return std::move(*id);
}

// The roots of the teammate the request was admitted for, as SFTP computes
// them; none for the owner. Computed on a worker: isolation may make the
// teammate's folders.
std::function<std::optional<PathJailRoots>()> teammateRoots(AmbervaleAgentMethodContext& context,
                                                             const AmbervaleAgentCaller& caller) {
    const auto teammate = caller.teammate();
    if (!teammate) return [] { return std::optional<PathJailRoots>(); };
    ITeamIsolation& isolation = context.gates().isolation();
    const std::string user = isolation.teamSSHUserName(*teammate);
    // Not owning: the gates hold the isolation for longer than any request.
    std::shared_ptr<ITeamIsolation> borrowed(std::shared_ptr<ITeamIsolation>(), &isolation);
    auto provider = SFTPTeamRoots::provider(std::move(borrowed), context.projectsRoot());
    return [provider = std::move(provider), user] { return std::optional<PathJailRoots>(provider(user)); };
}

// "skills.list" takes no parameters.
Result skillsList(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto list = [&store = context.skillsStore()] { return store.list(); };
    co_return recordsJSON(co_await BlockingWork::run(call.caller.party, std::move(list)));
}

// The records whole for the owner, else as anyone else may see them.
template <class Record>
std::vector<Record> shownTo(std::vector<Record> records, bool wholeRecords) {
    if (wholeRecords) return records;
    for (auto& record : records) record = AmbervaleAgentToolMethods::publicView(record);
    return records;
}

Result automationsList(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const bool wholeRecords = call.caller.speaksForOwner();
    auto list = [&store = context.automationsStore(), wholeRecords] { return shownTo(store.list(), wholeRecords); };
    co_return recordsJSON(co_await BlockingWork::run(call.caller.party, std::move(list)));
}

// "<kind>.delete": a non-empty "id" (else `missing`), removed on a worker.
template <class Store>
Result deleteById(Store& store, const AmbervaleAgentCall& call, std::string missing) {
    auto remove = [&store, id = requiredId(call, missing)] { store.remove(id); };
    co_await BlockingWork::run(call.caller.party, std::move(remove));
    co_return AmbervaleJSON(true);
}

Result automationsDelete(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    return deleteById(context.automationsStore(), call, "automations.delete requires params.id");
}

Result scriptsDelete(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    return deleteById(context.scriptsStore(), call, "scripts.delete requires params.id");
}

Result skillsDelete(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    return deleteById(context.skillsStore(), call, "skills.delete requires params.id");
}

Result automationsSave(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto automation =
        recordParam<AmbervaleAutomation>(call, "automation", "automations.save requires params.automation");
    auto save = [&store = context.automationsStore(), automation = std::move(automation)] {
        return store.save(automation);
    };
    co_return recordJSON(co_await BlockingWork::run(call.caller.party, std::move(save)));
}

// Plays the automation back on the engine that shows the default session
// and answers once every step has run; a failing step is the reply.
Result automationsRun(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto load = [&store = context.automationsStore(), id = requiredId(call, "automations.run requires params.id")] {
        return store.load(id);
    };
    const auto automation = co_await BlockingWork::run(call.caller.party, std::move(load));
    if (!automation) throw invalidParams("Automation not found");
    const auto steps = static_cast<std::int64_t>(automation->steps.size());
    AutomationsRunner::Context playback{context.macAppsService(), context.currentEngine(), context.clock()};
    co_await AutomationsRunner::run(*automation, playback);
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"ok", AmbervaleJSON(true)}, {"id", AmbervaleJSON(automation->id)}, {"steps", AmbervaleJSON(steps)}});
}

Result scriptsList(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const bool wholeRecords = call.caller.speaksForOwner();
    auto list = [&store = context.scriptsStore(), prefix = params.string("namePrefix"),
                 limit = params.integer("limit"), wholeRecords] {
        return shownTo(store.listFiltered(prefix, limit), wholeRecords);
    };
    co_return recordsJSON(co_await BlockingWork::run(call.caller.party, std::move(list)));
}

Result scriptsSave(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto script = recordParam<AmbervaleMacScript>(call, "script", "scripts.save requires params.script");
    auto save = [&store = context.scriptsStore(), script = std::move(script), root = context.projectsRoot()] {
        return store.save(script, root);
    };
    co_return recordJSON(co_await BlockingWork::run(call.caller.party, std::move(save)));
}

ScriptsStore::PurgeFilter purgeFilter(const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    ScriptsStore::PurgeFilter filter;
    filter.namePrefix = params.string("namePrefix");
    filter.nameContains = params.string("nameContains");
    filter.idPrefix = params.string("idPrefix");
    filter.matchID = params.boolean("matchID") == true;
    filter.agentEnabled = params.boolean("agentEnabled");
    filter.maxDeletes = params.integer("maxDeletes");
    filter.dryRun = params.boolean("dryRun") == true;
    return filter;
}

Result scriptsPurge(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto purge = [&store = context.scriptsStore(), filter = purgeFilter(call)] { return store.purge(filter); };
    std::optional<ScriptsStore::PurgeResult> result;
    try {
        result = co_await BlockingWork::run(call.caller.party, std::move(purge));
    } catch (const ScriptsStore::PurgeError& refused) {
        throw invalidParams(refused.message());
    }
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"ok", AmbervaleJSON(true)},
        {"matched", AmbervaleJSON(result->matched)},
        {"deleted", AmbervaleJSON(result->deleted)},
        {"deletedIds", AmbervaleAgentToolMethods::jsonStrings(result->deletedIDs)},
        {"truncated", AmbervaleJSON(result->truncated)},
        {"dryRun", AmbervaleJSON(result->dryRun)},
        {"candidates", AmbervaleAgentToolMethods::purgeCandidatesJSON(result->candidates)},
        {"outsideFilterBefore", AmbervaleJSON(result->outsideFilterBefore)},
        {"outsideFilterAfter", AmbervaleJSON(result->outsideFilterAfter)},
    });
}

Result skillsSave(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    auto pack = recordParam<AmbervaleSkillPack>(call, "skill", "skills.save requires params.skill");
    auto save = [&store = context.skillsStore(), pack = std::move(pack),
                 roots = teammateRoots(context, call.caller)]() mutable {
        if (auto jail = roots()) pack.path = HostSkillsStore::requireInJail(pack.path, *jail).string();
        return store.save(pack);
    };
    co_return recordJSON(co_await BlockingWork::run(call.caller.party, std::move(save)));
}

Result skillsContent(AmbervaleAgentMethodContext& context, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const auto key = params.string("id") ? params.string("id") : params.string("name");
    if (!key || key->empty()) throw invalidParams("skills.content requires params.id");
    auto content = [&store = context.skillsStore(), key = *key,
                    roots = teammateRoots(context, call.caller)]() -> std::optional<AmbervaleSkillContent> {
        auto pack = store.find(key);
        if (!pack) return std::nullopt;
        if (auto jail = roots()) pack->path = HostSkillsStore::requireInJail(pack->path, *jail).string();
        return HostSkillsStore::readContent(*pack);
    };
    const auto found = co_await BlockingWork::run(call.caller.party, std::move(content));
    if (!found) throw invalidParams("Skill not found: " + *key);
    co_return recordJSON(*found);
}

}  // namespace

AmbervaleMacScript AmbervaleAgentToolMethods::publicView(const AmbervaleMacScript& script) {
    AmbervaleMacScript shown = script;
    shown.arguments.clear();
    return shown;
}

AmbervaleAutomation AmbervaleAgentToolMethods::publicView(const AmbervaleAutomation& automation) {
    AmbervaleAutomation shown = automation;
    for (auto& step : shown.steps) step.text.reset();
    return shown;
}

AmbervaleJSON AmbervaleAgentToolMethods::jsonStrings(const std::vector<std::string>& strings) {
    return AmbervaleJSON(AmbervaleJSON::Array(strings.begin(), strings.end()));
}

AmbervaleJSON AmbervaleAgentToolMethods::purgeCandidatesJSON(
    const std::vector<ScriptsStore::PurgeCandidate>& candidates) {
    AmbervaleJSON::Array listed;
    listed.reserve(candidates.size());
    for (const auto& candidate : candidates) {
        listed.push_back(AmbervaleJSON(AmbervaleJSON::Object{{"id", AmbervaleJSON(candidate.id)},
                                                             {"name", AmbervaleJSON(candidate.name)},
                                                             {"purpose", AmbervaleJSON(candidate.purpose)},
                                                             {"updatedAt", formatISO8601(candidate.updatedAt)}}));
    }
    return AmbervaleJSON(std::move(listed));
}

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentToolMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {
        {AmbervaleRPCMethod::automationsList, automationsList},
        {AmbervaleRPCMethod::automationsSave, automationsSave},
        {AmbervaleRPCMethod::automationsDelete, automationsDelete},
        {AmbervaleRPCMethod::automationsRun, automationsRun},
        {AmbervaleRPCMethod::scriptsList, scriptsList},
        {AmbervaleRPCMethod::scriptsSave, scriptsSave},
        {AmbervaleRPCMethod::scriptsDelete, scriptsDelete},
        {AmbervaleRPCMethod::scriptsPurge, scriptsPurge},
        {AmbervaleRPCMethod::skillsList, skillsList},
        {AmbervaleRPCMethod::skillsSave, skillsSave},
        {AmbervaleRPCMethod::skillsDelete, skillsDelete},
        {AmbervaleRPCMethod::skillsContent, skillsContent},
    };
    return table;
}

}  // namespace velto
