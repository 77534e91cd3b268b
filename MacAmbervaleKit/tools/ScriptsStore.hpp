#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryStore.hpp"
#include "protocol/wire/AmbervaleMacScript.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// The scripts registered on this host, one document per script in the
// "Scripts" folder; the script files themselves stay where their paths point.
//
// Clients that register a throw-away script per call mark it ephemeral: at
// most 200 of those are kept per namespace (the name before its last "-"),
// the oldest evicted. A store of 2000 scripts or more logs a warning once per
// new highest count, naming purge as the cure.
//
// The dispatcher calls it from worker threads, so the operations that write
// (save, remove, purge) take one lock and never overlap one another; reads
// rely on the directory store's own lock.
class ScriptsStore {
public:
    static constexpr std::size_t kEphemeralCap = 200;
    static constexpr std::size_t kCrowdedThreshold = 2000;
    static constexpr std::size_t kPurgeMinFilterLength = 2;
    static constexpr std::int64_t kPurgeDefaultBatch = 5000;
    static constexpr std::int64_t kPurgeMaxBatch = 50000;

    struct PurgeFilter {
        std::optional<std::string> namePrefix;
        std::optional<std::string> nameContains;
        std::optional<std::string> idPrefix;
        bool matchID = false;
        std::optional<bool> agentEnabled;
        std::optional<std::int64_t> maxDeletes;
        bool dryRun = false;
        bool operator==(const PurgeFilter&) const = default;
    };

    struct PurgeCandidate {
        std::string id;
        std::string name;
        std::string purpose;
        Date updatedAt;
        bool operator==(const PurgeCandidate&) const = default;
    };

    struct PurgeResult {
        std::int64_t matched = 0;
        std::int64_t deleted = 0;
        std::vector<std::string> deletedIDs;  // oldest first
        bool truncated = false;
        bool dryRun = false;
        std::vector<PurgeCandidate> candidates;  // the batch, oldest first
        std::int64_t outsideFilterBefore = 0;
        std::int64_t outsideFilterAfter = 0;
        bool operator==(const PurgeResult&) const = default;
    };

    // A purge refused before anything was deleted; the message is the client's text.
    class PurgeError : public Error {
    public:
        enum class Kind { filterRequired, filterTooShort };
        PurgeError(Kind kind, std::int64_t count);
        Kind kind() const noexcept { return kind_; }
        std::int64_t count() const noexcept { return count_; }

    private:
        Kind kind_;
        std::int64_t count_;
    };

    explicit ScriptsStore(std::filesystem::path directory, const Clock& clock = SystemClock::shared());

    // The process's store over the application folder, made on first use.
    static ScriptsStore& shared();

    const std::filesystem::path& directory() const { return store_.directory(); }

    // Newest first; logs the crowded warning when due.
    std::vector<AmbervaleMacScript> list();
    // Scripts whose lower-cased name or id starts with the lower-cased,
    // trimmed prefix (a blank one keeps all); a limit above 0 keeps that many
    // of the newest.
    std::vector<AmbervaleMacScript> listFiltered(const std::optional<std::string>& namePrefix,
                                                 std::optional<std::int64_t> limit);
    // The document named by the trimmed key when it decodes, else the newest
    // script whose name or id equals the key without regard to case. A key
    // that is not a valid id skips the file read, not the name search.
    std::optional<AmbervaleMacScript> find(const std::string& key);
    // The document of that id, or none.
    std::optional<AmbervaleMacScript> load(const std::string& id);

    // Trims name, purpose and path, checks them (Scripts 1, 2), and with a
    // projects root checks the path and a non-blank working directory
    // against the jail (Scripts 40, 41) without storing what they resolve
    // to; then stamps, writes and, for an ephemeral script, applies the cap.
    // An invalid id is HostTools 1. Nothing is written when it throws.
    AmbervaleMacScript save(AmbervaleMacScript script, const std::optional<std::filesystem::path>& projectsRoot);
    // removeFile, then invalidate.
    void remove(const std::string& id);
    // Removes the document of a valid id (AtomicFileError naming it when it
    // stays); keeps the cache.
    void removeFile(const std::string& id);
    void invalidate() { store_.invalidate(); }

    void warnIfCrowded(std::size_t count);
    std::size_t crowdedWarnedCount() const { return crowdedWarnedCount_.load(); }

    // The trimmed name before its last "-"; none without a "-" or when the
    // only one is the first character.
    static std::optional<std::string> ephemeralNamespace(std::string_view name);
    // Evicts the oldest ephemeral scripts of the saved script's namespace
    // beyond kEphemeralCap, logging each; answers them.
    std::vector<AmbervaleMacScript> enforceEphemeralCap(const AmbervaleMacScript& saved,
                                                        const std::vector<AmbervaleMacScript>& list);

    // Deletes (or, dry, only selects) the oldest scripts that pass the
    // filter, in one bounded batch. Throws PurgeError; when some of the batch
    // stays, the rest is deleted and ScriptsPurge 3 names what stayed.
    PurgeResult purge(const PurgeFilter& filter);

private:
    PurgeResult purgeLocked(const PurgeFilter& filter);

    const Clock& clock_;
    JSONDirectoryStore<AmbervaleMacScript> store_;
    std::mutex writeLock_;
    std::atomic<std::size_t> crowdedWarnedCount_{0};
};

}  // namespace velto
