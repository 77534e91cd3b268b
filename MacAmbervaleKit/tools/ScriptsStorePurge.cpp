#include <algorithm>
#include <cstdint>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/RemovalFailures.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

std::string purgeErrorMessage(ScriptsStore::PurgeError::Kind kind, std::int64_t count) {
    if (kind == ScriptsStore::PurgeError::Kind::filterRequired) {
        return "scripts.purge needs a filter: pass namePrefix, nameContains or idPrefix (" + std::to_string(count) +
               " scripts match an empty filter and none were deleted)";
    }
    return "scripts.purge filter is too short (min " + std::to_string(ScriptsStore::kPurgeMinFilterLength) +
           " characters, " + std::to_string(count) + " scripts match)";
}

std::string normalized(const std::optional<std::string>& text) {
    return text ? UnicodeText::lowercased(UnicodeText::trimmed(*text)) : "";
}

struct TextFilters {
    std::string namePrefix;
    std::string nameContains;
    std::string idPrefix;

    bool inUse() const { return !namePrefix.empty() || !nameContains.empty() || !idPrefix.empty(); }

    // Characters, as a person counts them, of the shortest filter in use.
    std::size_t shortestLength() const {
        std::size_t shortest = SIZE_MAX;
        for (const auto* text : {&namePrefix, &nameContains, &idPrefix}) {
            if (!text->empty()) shortest = std::min(shortest, UnicodeText::characterCount(*text));
        }
        return shortest;
    }
};

bool passes(const AmbervaleMacScript& script, const TextFilters& texts, const ScriptsStore::PurgeFilter& filter) {
    if (filter.agentEnabled && *filter.agentEnabled != script.agentEnabled) return false;
    const std::string name = UnicodeText::lowercased(script.name);
    const std::string id = UnicodeText::lowercased(script.id);
    if (!texts.namePrefix.empty() && !name.starts_with(texts.namePrefix)) return false;
    if (!texts.nameContains.empty() && name.find(texts.nameContains) == std::string::npos &&
        !(filter.matchID && id.find(texts.nameContains) != std::string::npos)) {
        return false;
    }
    return texts.idPrefix.empty() || id.starts_with(texts.idPrefix);
}

std::size_t batchSize(const std::optional<std::int64_t>& maxDeletes) {
    if (!maxDeletes) return static_cast<std::size_t>(ScriptsStore::kPurgeDefaultBatch);
    return static_cast<std::size_t>(std::clamp<std::int64_t>(*maxDeletes, 0, ScriptsStore::kPurgeMaxBatch));
}

std::string logged(const std::string& filter) { return filter.empty() ? "-" : filter; }

}  // namespace

ScriptsStore::PurgeError::PurgeError(Kind kind, std::int64_t count)
    : Error("ScriptsPurge", kind == Kind::filterRequired ? 1 : 2, purgeErrorMessage(kind, count)),
      kind_(kind),
      count_(count) {}

ScriptsStore::PurgeResult ScriptsStore::purge(const PurgeFilter& filter) {
    std::lock_guard lock(writeLock_);
    return purgeLocked(filter);
}

ScriptsStore::PurgeResult ScriptsStore::purgeLocked(const PurgeFilter& filter) {
    const TextFilters texts{normalized(filter.namePrefix), normalized(filter.nameContains),
                            normalized(filter.idPrefix)};
    const auto scripts = list();
    const auto total = static_cast<std::int64_t>(scripts.size());
    std::vector<AmbervaleMacScript> matches;
    std::copy_if(scripts.begin(), scripts.end(), std::back_inserter(matches),
                 [&](const AmbervaleMacScript& s) { return passes(s, texts, filter); });
    std::stable_sort(matches.begin(), matches.end(),
                     [](const AmbervaleMacScript& a, const AmbervaleMacScript& b) { return a.updatedAt < b.updatedAt; });
    const auto matched = static_cast<std::int64_t>(matches.size());

    PurgeResult result;
    result.matched = matched;
    result.dryRun = filter.dryRun;
    result.outsideFilterBefore = total - matched;
    if (!texts.inUse()) {
        if (matched > 0) throw PurgeError(PurgeError::Kind::filterRequired, matched);
        result.outsideFilterAfter = total;
        return result;
    }
    if (texts.shortestLength() < kPurgeMinFilterLength) throw PurgeError(PurgeError::Kind::filterTooShort, matched);

    const std::size_t batch = std::min(batchSize(filter.maxDeletes), matches.size());
    matches.resize(batch);
    result.truncated = static_cast<std::int64_t>(batch) < matched;
    for (const auto& script : matches) {
        result.candidates.push_back(PurgeCandidate{script.id, script.name, script.purpose, script.updatedAt});
    }
    if (filter.dryRun) {
        result.outsideFilterAfter = result.outsideFilterBefore;
        return result;
    }
    RemovalFailures stayed;
    for (const auto& script : matches) {
        bool removed = false;
        stayed.attempt("script " + script.id, [&] {
            removeFile(script.id);
            removed = true;
        });
        if (removed) result.deletedIDs.push_back(script.id);
    }
    store_.invalidate();
    result.deleted = static_cast<std::int64_t>(result.deletedIDs.size());
    AmbervaleFileLogger::logLine("scripts.purge deleted=" + std::to_string(result.deleted) +
                                     " matched=" + std::to_string(matched) +
                                     " outside=" + std::to_string(result.outsideFilterBefore) +
                                     " namePrefix=" + logged(texts.namePrefix) +
                                     " nameContains=" + logged(texts.nameContains) +
                                     " idPrefix=" + logged(texts.idPrefix),
                                 "scripts");
    const auto after = static_cast<std::int64_t>(list().size());
    result.outsideFilterAfter = after + result.deleted - matched;
    // What was removed stays removed; the answer names what stayed.
    if (!stayed.empty()) throw Error("ScriptsPurge", 3, stayed.describe());
    return result;
}

}  // namespace velto
