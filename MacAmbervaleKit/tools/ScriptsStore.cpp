#include "MacAmbervaleKit/tools/ScriptsStore.hpp"

#include <algorithm>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/files/PathJail.hpp"
#include "MacAmbervaleKit/tools/HostToolDocuments.hpp"
#include "platform/AppFolders.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

AmbervaleMacScript decodeScript(std::string_view bytes) { return AmbervaleMacScript::fromJSON(parseJSON(bytes)); }

// Resolves a client's path against the jail only to check it; an escape
// becomes the store's own error with the jail's text.
void checkInJail(const std::string& text, const std::filesystem::path& projectsRoot, std::int64_t code,
                 const std::string& prefix) {
    try {
        PathJail::resolveInJail(text, PathJailRoots::unisolated(projectsRoot));
    } catch (const PathJailError& escape) {
        throw Error("Scripts", code, prefix + escape.message());
    }
}

}  // namespace

ScriptsStore::ScriptsStore(std::filesystem::path directory, const Clock& clock)
    : clock_(clock),
      store_(std::move(directory), [](const AmbervaleMacScript& s) { return s.updatedAt; }, decodeScript, clock) {}

ScriptsStore& ScriptsStore::shared() {
    static ScriptsStore store(AppFolders::appSupportSubdirectory("Scripts"));
    return store;
}

std::vector<AmbervaleMacScript> ScriptsStore::list() {
    auto scripts = store_.items();
    warnIfCrowded(scripts.size());
    return scripts;
}

std::vector<AmbervaleMacScript> ScriptsStore::listFiltered(const std::optional<std::string>& namePrefix,
                                                           std::optional<std::int64_t> limit) {
    auto scripts = list();
    const std::string prefix = namePrefix ? UnicodeText::lowercased(UnicodeText::trimmed(*namePrefix)) : "";
    if (!prefix.empty()) {
        std::erase_if(scripts, [&](const AmbervaleMacScript& s) {
            return !UnicodeText::lowercased(s.name).starts_with(prefix) &&
                   !UnicodeText::lowercased(s.id).starts_with(prefix);
        });
    }
    if (limit && *limit > 0 && static_cast<std::uint64_t>(*limit) < scripts.size()) {
        scripts.resize(static_cast<std::size_t>(*limit));
    }
    return scripts;
}

std::optional<AmbervaleMacScript> ScriptsStore::find(const std::string& key) {
    const std::string trimmed = UnicodeText::trimmed(key);
    if (trimmed.empty()) return std::nullopt;
    if (auto script = load(trimmed)) return script;
    const std::string lowered = UnicodeText::lowercased(trimmed);
    for (auto& script : list()) {
        if (UnicodeText::lowercased(script.name) == lowered || UnicodeText::lowercased(script.id) == lowered) {
            return std::move(script);
        }
    }
    return std::nullopt;
}

std::optional<AmbervaleMacScript> ScriptsStore::load(const std::string& id) {
    return HostToolDocuments::load(directory(), id, decodeScript);
}

AmbervaleMacScript ScriptsStore::save(AmbervaleMacScript script,
                                      const std::optional<std::filesystem::path>& projectsRoot) {
    script.name = UnicodeText::trimmed(script.name);
    script.purpose = UnicodeText::trimmed(script.purpose);
    script.path = UnicodeText::trimmed(script.path);
    if (script.name.empty()) throw Error("Scripts", 1, "Script name is required");
    if (script.path.empty()) throw Error("Scripts", 2, "Script path is required");
    HostToolDocuments::requireValidId(script.id);
    if (projectsRoot) {
        checkInJail(script.path, *projectsRoot, 40, "Script path is outside the jail: ");
        if (script.workingDirectory) {
            const std::string folder = UnicodeText::trimmed(*script.workingDirectory);
            if (!folder.empty()) {
                checkInJail(folder, *projectsRoot, 41, "Script workingDirectory is outside the jail: ");
            }
        }
    }
    std::lock_guard lock(writeLock_);
    script.updatedAt = HostToolDocuments::wholeSeconds(clock_.date());
    store_.setAsideUndecodable(script.id);
    HostToolDocuments::write(directory(), script.id, script.toJSON());
    store_.invalidate();
    if (script.ephemeral.value_or(false)) {
        const auto scripts = list();
        enforceEphemeralCap(script, scripts);
    }
    return script;
}

void ScriptsStore::remove(const std::string& id) {
    std::lock_guard lock(writeLock_);
    removeFile(id);
    store_.invalidate();
}

void ScriptsStore::removeFile(const std::string& id) { HostToolDocuments::remove(directory(), id); }

void ScriptsStore::warnIfCrowded(std::size_t count) {
    if (count < kCrowdedThreshold) return;
    std::size_t warned = crowdedWarnedCount_.load();
    do {
        if (count <= warned) return;
    } while (!crowdedWarnedCount_.compare_exchange_weak(warned, count));
    AmbervaleFileLogger::logLine(
        "scripts store has " + std::to_string(count) + " registered scripts (>= " +
            std::to_string(kCrowdedThreshold) +
            "). Each client call that creates a new script instead of reusing a stable id grows this and slows "
            "scripts.list for every client. Clean up with scripts.purge (namePrefix/nameContains/idPrefix + "
            "maxDeletes).",
        "scripts");
}

std::optional<std::string> ScriptsStore::ephemeralNamespace(std::string_view name) {
    const std::string trimmed = UnicodeText::trimmed(name);
    const auto dash = trimmed.rfind('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    return trimmed.substr(0, dash);
}

std::vector<AmbervaleMacScript> ScriptsStore::enforceEphemeralCap(const AmbervaleMacScript& saved,
                                                                  const std::vector<AmbervaleMacScript>& list) {
    const auto space = ephemeralNamespace(saved.name);
    if (!space) return {};
    std::vector<AmbervaleMacScript> members;
    for (const auto& script : list) {
        if (script.ephemeral.value_or(false) && ephemeralNamespace(script.name) == space) members.push_back(script);
    }
    if (members.size() <= kEphemeralCap) return {};
    std::stable_sort(members.begin(), members.end(),
                     [](const AmbervaleMacScript& a, const AmbervaleMacScript& b) { return a.updatedAt < b.updatedAt; });
    members.resize(members.size() - kEphemeralCap);
    for (const auto& evicted : members) {
        // The save itself went through; a script that could not be evicted
        // is said so, and goes with a later save or a purge.
        try {
            removeFile(evicted.id);
        } catch (const std::exception& error) {
            AmbervaleFileLogger::logLine("scripts.save ephemeral cap (" + std::to_string(kEphemeralCap) +
                                             ") could not evict id=" + evicted.id + ": " + error.what(),
                                         "scripts");
            continue;
        }
        AmbervaleFileLogger::logLine("scripts.save ephemeral cap (" + std::to_string(kEphemeralCap) +
                                         ") evicted id=" + evicted.id + " name=" + evicted.name +
                                         " namespace=" + *space,
                                     "scripts");
    }
    store_.invalidate();
    return members;
}

}  // namespace velto
