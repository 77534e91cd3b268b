#include "MacAmbervaleKit/ssh/shell/DurableShellSessionStore.hpp"

#include <unistd.h>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

DurableShellSessionStore::ParkedSession::ParkedSession(std::string id, int masterFD,
                                                       std::shared_ptr<ShellProcess> process,
                                                       std::shared_ptr<SpawnArgKeepAlive> keepAlive,
                                                       Clock::TimePoint now)
    : id(std::move(id)),
      masterFD(masterFD),
      childPID(process ? process->pid() : -1),
      process(std::move(process)),
      keepAlive(std::move(keepAlive)),
      parkedAt(now) {}

DurableShellSessionStore::ParkedSession::~ParkedSession() { closeMaster(); }

void DurableShellSessionStore::ParkedSession::setAttached(bool attached, Clock::TimePoint now) {
    isAttached = attached;
    parkedAt = now;
}

void DurableShellSessionStore::ParkedSession::closeMaster() {
    if (masterFD >= 0) ::close(masterFD);
    masterFD = -1;
}

DurableShellSessionStore::DurableShellSessionStore(const Clock& clock) : clock_(clock) {}

DurableShellSessionStore::~DurableShellSessionStore() = default;

DurableShellSessionStore& DurableShellSessionStore::shared() {
    // Parked shells outlive every connection; the store lives as long as the
    // process, and its terminals close with it.
    static auto* store = new DurableShellSessionStore(SystemClock::shared());
    return *store;
}

void DurableShellSessionStore::park(std::unique_ptr<ParkedSession> record) {
    std::lock_guard lock(lock_);
    pruneExpired();
    record->setAttached(false, clock_.now());
    auto& slot = sessions_[Key{record->owner, record->id}];
    if (slot && slot.get() != record.get()) {
        // Two attaches of one id parked: the older shell could never be
        // reached again, so it is ended rather than left running.
        endParked(*slot);
    }
    slot = std::move(record);
    logShell("shell park id=" + slot->id + " pid=" + std::to_string(slot->childPID) +
             " n=" + std::to_string(sessions_.size()));
    // A copy: the eviction may end the very record just parked.
    const std::string owner = slot->owner;
    evictOverCap(owner);
}

void DurableShellSessionStore::evictOverCap(const std::string& owner) {
    for (;;) {
        // The table is ordered by owner first, so one owner's shells are one run.
        const auto first = sessions_.lower_bound(Key{owner, std::string()});
        auto oldest = first;
        std::size_t count = 0;
        for (auto it = first; it != sessions_.end() && it->first.first == owner; ++it, ++count) {
            if (it->second->parkedAt < oldest->second->parkedAt) oldest = it;
        }
        if (count <= maxSessions) return;
        auto evicted = std::move(oldest->second);
        sessions_.erase(oldest);
        endParked(*evicted);
    }
}

std::unique_ptr<DurableShellSessionStore::ParkedSession> DurableShellSessionStore::reattach(const std::string& id,
                                                                                           const std::string& owner) {
    const std::string key = UnicodeText::trimmed(id);
    if (key.empty()) return nullptr;
    std::lock_guard lock(lock_);
    pruneExpired();
    auto found = sessions_.find(Key{owner, key});
    if (found == sessions_.end()) return nullptr;
    auto record = std::move(found->second);
    sessions_.erase(found);
    if (!record->process || !record->process->running()) return nullptr;  // its terminal closes with it
    record->setAttached(true, clock_.now());
    logShell("shell reattach id=" + record->id + " pid=" + std::to_string(record->childPID));
    return record;
}

void DurableShellSessionStore::discard(const std::string& id, const std::string& owner) {
    std::unique_ptr<ParkedSession> record;
    {
        std::lock_guard lock(lock_);
        auto found = sessions_.find(Key{owner, id});
        if (found == sessions_.end()) return;
        record = std::move(found->second);
        sessions_.erase(found);
    }
    endParked(*record);
}

std::vector<std::string> DurableShellSessionStore::parkedIDs() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> ids;
    for (const auto& [key, record] : sessions_) ids.push_back(record->id);
    return ids;
}

void DurableShellSessionStore::pruneExpired() {
    const auto now = clock_.now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second->parkedAt <= maxParkSeconds) {
            ++it;
            continue;
        }
        auto record = std::move(it->second);
        it = sessions_.erase(it);
        endParked(*record);
        logShell("shell park expired id=" + record->id);
    }
    // Shells that ended while parked: their terminals are let go quietly.
    std::erase_if(sessions_, [](const auto& entry) {
        const auto& record = entry.second;
        return record->childPID < 1 || !record->process || !record->process->running();
    });
}

void DurableShellSessionStore::endParked(ParkedSession& record) {
    if (record.childPID < 1 || !record.process) {
        record.closeMaster();
        return;
    }
    record.process->endProcessGroup();
    record.closeMaster();
    logShell("shell park killed id=" + record.id + " pid=" + std::to_string(record.childPID));
}

std::string DurableShellSessionStore::marker(std::string_view kind, std::string_view id) {
    std::string text(markerPrefix);
    text.append(kind);
    text += ';';
    text.append(id);
    text += markerTerminator;
    return text;
}

std::optional<std::pair<std::string, std::string>> DurableShellSessionStore::parseMarker(std::string_view text) {
    auto start = text.find(markerPrefix);
    if (start == std::string_view::npos) return std::nullopt;
    start += markerPrefix.size();
    auto end = text.find(markerTerminator, start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = text.substr(start, end - start);
    // Empty pieces before the kind are dropped; the id keeps every later ";".
    body.remove_prefix(std::min(body.find_first_not_of(';'), body.size()));
    auto separator = body.find(';');
    if (separator == std::string_view::npos) return std::nullopt;
    std::string kind(body.substr(0, separator));
    std::string id(body.substr(separator + 1));
    if (kind.empty() || id.empty()) return std::nullopt;
    return std::make_pair(std::move(kind), std::move(id));
}

std::string DurableShellSessionStore::strippingMarkers(std::string_view text) {
    std::string result(text);
    for (;;) {
        auto start = result.find(markerPrefix);
        if (start == std::string::npos) break;
        auto end = result.find(markerTerminator, start + markerPrefix.size());
        if (end == std::string::npos) break;
        result.erase(start, end - start + 1);
    }
    return result;
}

}  // namespace velto
