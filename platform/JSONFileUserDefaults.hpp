#pragma once

#include <filesystem>
#include <mutex>

#include "platform/IUserDefaults.hpp"
#include "platform/JSONObjectFile.hpp"
#include "platform/LogSink.hpp"

namespace velto {

// The settings as one JSON file, by default
// $XDG_CONFIG_HOME/VeltoMacAmbervale/defaults.json, mode 0600. The file is
// read once when the object is made; every change rewrites it atomically
// before the setter returns. A file that is not a JSON object (a hand edit
// gone wrong) is reported through `log` and read as empty; see JSONObjectFile.
//
// Use one instance per file in a process: two instances on the same file
// would each write their own view of it.
class JSONFileUserDefaults final : public IUserDefaults {
public:
    explicit JSONFileUserDefaults(std::filesystem::path file = defaultFile(), LogSink log = {});

    // defaults.json in the settings folder (created when missing).
    static std::filesystem::path defaultFile();

    std::optional<Json> value(const std::string& key) const override;
    void setValue(const std::string& key, Json value) override;
    void remove(const std::string& key) override;

    const std::filesystem::path& file() const { return file_.path(); }

private:
    void store(Json next);

    mutable std::mutex mutex_;
    JSONObjectFile file_;
    Json values_;
};

}  // namespace velto
