#include "support/FakeUserDefaults.hpp"

#include <cerrno>

namespace velto {

FakeUserDefaults::FakeUserDefaults(Json initial) {
    if (initial.is_object()) values_ = std::move(initial);
}

std::optional<Json> FakeUserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end() || found->is_null()) return std::nullopt;
    return *found;
}

void FakeUserDefaults::setValue(const std::string& key, Json value) {
    if (value.is_null()) return remove(key);
    std::lock_guard lock(mutex_);
    checkWritable(key);
    values_[key] = std::move(value);
    ++writes_;
}

void FakeUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!values_.contains(key)) return;
    checkWritable(key);
    values_.erase(key);
    ++writes_;
}

void FakeUserDefaults::setFailsWrites(bool fails) {
    std::lock_guard lock(mutex_);
    failsWrites_ = fails;
}

Json FakeUserDefaults::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

int FakeUserDefaults::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void FakeUserDefaults::checkWritable(const std::string& key) const {
    if (failsWrites_) throw UserDefaultsError(EIO, "settings not saved: " + key + " (simulated failure)");
}

}  // namespace velto
