#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"

#include <algorithm>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/RemovalFailures.hpp"
#include "MacAmbervaleKit/tools/HostToolDocuments.hpp"
#include "platform/AppFolders.hpp"
#include "platform/LinuxSecretStore.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr const char* kHostMCPDomain = "HostMCP";

AmbervaleMCPServer decodeServer(std::string_view bytes) {
    return AmbervaleMCPServer::fromJSON(parseJSON(bytes), JSONDateStyle::iso8601);
}

bool isNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isServerNameCharacter(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// The changes with trimmed names, blank names left out; every name checked
// before the first secret is touched.
HostMCPServerStore::EnvironmentChanges checkedChanges(const HostMCPServerStore::EnvironmentChanges& changes) {
    HostMCPServerStore::EnvironmentChanges checked;
    for (const auto& [name, value] : changes) {
        const std::string trimmed = UnicodeText::trimmed(name);
        if (trimmed.empty()) continue;
        if (!HostMCPServerStore::isValidVariableName(trimmed)) {
            throw Error(kHostMCPDomain, 5, "Environment variable names must match [A-Za-z_][A-Za-z0-9_]*");
        }
        checked[trimmed] = value;
    }
    return checked;
}

}  // namespace

HostMCPServerStore::HostMCPServerStore(std::filesystem::path directory, ISecretStore& secrets, const Clock& clock)
    : store_(std::move(directory), [](const AmbervaleMCPServer& s) { return s.updatedAt; }, decodeServer, clock),
      secrets_(secrets),
      clock_(clock) {}

HostMCPServerStore& HostMCPServerStore::shared() {
    static LinuxSecretStore secrets(
        [](std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); });
    static HostMCPServerStore store(AppFolders::appSupportSubdirectory("MCP"), secrets);
    return store;
}

bool HostMCPServerStore::isValidVariableName(const std::string& name) {
    return !name.empty() && isNameStart(name.front()) && std::all_of(name.begin(), name.end(), isServerNameCharacter);
}

std::string HostMCPServerStore::account(const std::string& id, const std::string& name) { return id + "|" + name; }

std::vector<AmbervaleMCPServer> HostMCPServerStore::list() { return store_.items(); }

std::optional<AmbervaleMCPServer> HostMCPServerStore::find(const std::string& key) {
    const std::string trimmed = UnicodeText::trimmed(key);
    if (trimmed.empty()) return std::nullopt;
    if (auto server = HostToolDocuments::load(directory(), trimmed, decodeServer)) return server;
    return matchingNameOrId(list(), trimmed);
}

std::optional<AmbervaleMCPServer> HostMCPServerStore::findCached(const std::string& key) const {
    const std::string trimmed = UnicodeText::trimmed(key);
    auto servers = store_.freshItems();
    if (trimmed.empty() || !servers) return std::nullopt;
    for (auto& server : *servers) {
        if (server.id == trimmed) return std::move(server);
    }
    return matchingNameOrId(std::move(*servers), trimmed);
}

std::optional<AmbervaleMCPServer> HostMCPServerStore::matchingNameOrId(std::vector<AmbervaleMCPServer> servers,
                                                                       const std::string& trimmedKey) {
    const std::string lowered = UnicodeText::lowercased(trimmedKey);
    for (auto& server : servers) {
        if (UnicodeText::lowercased(server.name) == lowered || UnicodeText::lowercased(server.id) == lowered) {
            return std::move(server);
        }
    }
    return std::nullopt;
}

AmbervaleMCPServer HostMCPServerStore::save(AmbervaleMCPServer server,
                                            const std::optional<EnvironmentChanges>& changes) {
    server.name = UnicodeText::trimmed(server.name);
    server.command = UnicodeText::trimmed(server.command);
    if (server.name.empty()) throw Error(kHostMCPDomain, 1, "MCP server name is required");
    if (server.command.empty()) throw Error(kHostMCPDomain, 2, "MCP command is required");
    HostToolDocuments::requireValidId(server.id);
    if (changes) {
        for (const auto& [name, value] : checkedChanges(*changes)) {
            if (!value || value->empty()) {
                removeEnvironmentValue(server.id, name);
            } else {
                setEnvironmentValue(server.id, name, *value);
            }
        }
    }
    server.envKeys = environmentKeys(server.id);
    std::sort(server.envKeys.begin(), server.envKeys.end());
    server.updatedAt = HostToolDocuments::wholeSeconds(clock_.date());
    store_.setAsideUndecodable(server.id);
    HostToolDocuments::write(directory(), server.id, server.toJSON(JSONDateStyle::iso8601));
    store_.invalidate();
    return server;
}

void HostMCPServerStore::remove(const std::string& id) {
    RemovalFailures stayed;
    if (HostToolDocuments::isValidId(id)) {
        for (const auto& name : environmentKeys(id)) {
            stayed.attempt("the value of " + name, [&] { removeEnvironmentValue(id, name); });
        }
    }
    stayed.attempt("the server's record", [&] { HostToolDocuments::remove(directory(), id); });
    store_.invalidate();
    if (!stayed.empty()) throw Error(kHostMCPDomain, 6, stayed.describe());
}

std::map<std::string, std::string> HostMCPServerStore::environment(const std::string& id) const {
    std::map<std::string, std::string> values;
    for (const auto& name : environmentKeys(id)) {
        if (auto value = environmentValue(id, name)) values[name] = std::move(*value);
    }
    return values;
}

std::vector<std::string> HostMCPServerStore::environmentKeys(const std::string& id) const {
    const std::string prefix = id + "|";
    std::vector<std::string> names;
    for (const auto& stored : secrets_.accounts(kSecretService)) {
        if (stored.size() > prefix.size() && stored.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(stored.substr(prefix.size()));
        }
    }
    return names;
}

std::optional<std::string> HostMCPServerStore::environmentValue(const std::string& id, const std::string& name) const {
    return secrets_.read(kSecretService, account(id, name));
}

void HostMCPServerStore::setEnvironmentValue(const std::string& id, const std::string& name,
                                             const std::string& value) {
    const std::string item = account(id, name);
    const bool existed = secrets_.read(kSecretService, item).has_value();
    try {
        secrets_.write(kSecretService, item, value);
    } catch (const SecretStoreError& failed) {
        const std::string status = std::to_string(failed.code());
        if (existed) throw Error(kHostMCPDomain, 3, "Keychain update failed (" + status + ")");
        throw Error(kHostMCPDomain, 4, "Keychain add failed (" + status + ")");
    }
}

void HostMCPServerStore::removeEnvironmentValue(const std::string& id, const std::string& name) {
    secrets_.remove(kSecretService, account(id, name));
}

}  // namespace velto
