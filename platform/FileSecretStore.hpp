#pragma once

#include <filesystem>
#include <mutex>

#include "platform/ISecretStore.hpp"
#include "platform/JSONObjectFile.hpp"
#include "platform/LogSink.hpp"

namespace velto {

// Secrets in one JSON file readable by the owner only (mode 0600), for hosts
// whose session offers no Secret Service: {"<service>": {"<account>":
// "<secret>"}}. The file is read once when the object is made; every change
// rewrites it atomically. A file that is not a JSON object is reported
// through `log` and read as empty (see JSONObjectFile); an entry that is not
// text reads as absent.
class FileSecretStore final : public ISecretStore {
public:
    explicit FileSecretStore(std::filesystem::path file, LogSink log = {});

    std::optional<std::string> read(const std::string& service, const std::string& account) const override;
    void write(const std::string& service, const std::string& account, const std::string& secret) override;
    void remove(const std::string& service, const std::string& account) override;
    std::vector<std::string> accounts(const std::string& service) const override;
    std::string description() const override;
    std::optional<std::filesystem::path> keptInFile() const override { return file_.path(); }

    const std::filesystem::path& file() const { return file_.path(); }

private:
    void store(Json next);

    mutable std::mutex mutex_;
    JSONObjectFile file_;
    Json items_;
};

}  // namespace velto
