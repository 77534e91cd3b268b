#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/IUserDefaults.hpp"

namespace velto {

// Settings in memory for tests of code that reads and writes settings. The
// typed getters behave as with the real file. A test can make writes fail to
// check how the caller copes.
class FakeUserDefaults final : public IUserDefaults {
public:
    FakeUserDefaults() = default;
    explicit FakeUserDefaults(Json initial);

    std::optional<Json> value(const std::string& key) const override;
    void setValue(const std::string& key, Json value) override;
    void remove(const std::string& key) override;

    // While set, every change throws UserDefaultsError and stores nothing.
    void setFailsWrites(bool fails);
    // Everything stored, as one object.
    Json snapshot() const;
    // Number of changes stored so far.
    int writeCount() const;

private:
    void checkWritable(const std::string& key) const;

    mutable std::mutex mutex_;
    Json values_ = Json::object();
    bool failsWrites_ = false;
    int writes_ = 0;
};

}  // namespace velto
