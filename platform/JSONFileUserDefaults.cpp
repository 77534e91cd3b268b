#include "platform/JSONFileUserDefaults.hpp"

#include "platform/AppFolders.hpp"
#include "platform/AtomicFile.hpp"

namespace velto {

JSONFileUserDefaults::JSONFileUserDefaults(std::filesystem::path file, LogSink log)
    : file_(std::move(file), 0600, "settings file", "runtime", std::move(log)), values_(file_.load()) {}

std::filesystem::path JSONFileUserDefaults::defaultFile() { return AppFolders::configFolder() / "defaults.json"; }

std::optional<Json> JSONFileUserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end() || found->is_null()) return std::nullopt;
    return *found;
}

void JSONFileUserDefaults::setValue(const std::string& key, Json value) {
    if (value.is_null()) return remove(key);
    std::lock_guard lock(mutex_);
    Json next = values_;
    next[key] = std::move(value);
    store(std::move(next));
}

void JSONFileUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!values_.contains(key)) return;
    Json next = values_;
    next.erase(key);
    store(std::move(next));
}

// The new state is adopted only once it is on disk, so a failed write leaves
// memory and file agreeing.
void JSONFileUserDefaults::store(Json next) {
    try {
        file_.save(next);
    } catch (const AtomicFileError& e) {
        throw UserDefaultsError(e.code(), std::string("settings not saved: ") + e.what());
    }
    values_ = std::move(next);
}

}  // namespace velto
