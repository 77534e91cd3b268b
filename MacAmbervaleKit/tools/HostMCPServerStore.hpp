#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryStore.hpp"
#include "platform/ISecretStore.hpp"
#include "protocol/wire/AmbervaleMCPServer.hpp"

namespace velto {

// The host MCP servers users register, one document per server in the "MCP"
// folder. A server's environment variables are usually API keys, so their
// values never enter a document: each is an item of the secret store under
// the service "VeltoMacAmbervale.MCP" and the account "<id>|<NAME>", and the
// document lists only the names (envKeys).
//
// Ids follow the host tool id rule and variable names the shell's
// ([A-Za-z_][A-Za-z0-9_]*), so no "|" can reach an account and no name can
// smuggle anything into a server's environment. Secret values never appear
// in an error or a document.
//
// Safe from any thread. The secret store may wait on the desktop's keyring, so
// callers on the main actor move every call here to a worker.
class HostMCPServerStore {
public:
    static constexpr const char* kSecretService = "VeltoMacAmbervale.MCP";

    // Variable name to value; an absent or empty value removes the variable.
    using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

    HostMCPServerStore(std::filesystem::path directory, ISecretStore& secrets,
                       const Clock& clock = SystemClock::shared());

    // The process's store over the application folder and the host's secret
    // store, made on first use.
    static HostMCPServerStore& shared();

    const std::filesystem::path& directory() const { return store_.directory(); }
    // The file the environment values are kept in, or none when the desktop's keyring keeps them.
    std::optional<std::filesystem::path> secretsFile() const { return secrets_.keptInFile(); }

    // Newest updatedAt first.
    std::vector<AmbervaleMCPServer> list();
    // By id (the document of the trimmed key), else the first server whose
    // name, or else id, equals the key without regard to case.
    std::optional<AmbervaleMCPServer> find(const std::string& key);
    // The same from the list kept in memory while it is fresh (read or
    // confirmed within the last second), without touching the disk, for
    // callers that may not wait on it; none when that list has no match or
    // is not fresh.
    std::optional<AmbervaleMCPServer> findCached(const std::string& key) const;
    // Trims name and command (HostMCP 1, 2), checks the id (HostTools 1) and
    // every variable name (HostMCP 5) before anything is written, applies the
    // changes to the secret store, lists what it holds in envKeys, stamps and
    // writes the document. A failed secret write (HostMCP 3 or 4) leaves the
    // earlier changes in place and writes no document.
    AmbervaleMCPServer save(AmbervaleMCPServer server, const std::optional<EnvironmentChanges>& changes);
    // Removes the server's secrets and document, each whatever became of the
    // others; when any stays, throws HostMCP 6 naming what stayed (never a
    // value). Its running session is the caller's to drop.
    void remove(const std::string& id);

    // Every stored variable of the server that can be read.
    std::map<std::string, std::string> environment(const std::string& id) const;
    // The server's variable names as the secret store lists them.
    std::vector<std::string> environmentKeys(const std::string& id) const;
    std::optional<std::string> environmentValue(const std::string& id, const std::string& name) const;
    // HostMCP 3 when an existing value could not be replaced, 4 when a new one
    // could not be added; the message carries the secret store's code.
    void setEnvironmentValue(const std::string& id, const std::string& name, const std::string& value);
    void removeEnvironmentValue(const std::string& id, const std::string& name);

    static bool isValidVariableName(const std::string& name);

private:
    static std::optional<AmbervaleMCPServer> matchingNameOrId(std::vector<AmbervaleMCPServer> servers,
                                                             const std::string& trimmedKey);
    static std::string account(const std::string& id, const std::string& name);

    JSONDirectoryStore<AmbervaleMCPServer> store_;
    ISecretStore& secrets_;
    const Clock& clock_;
};

}  // namespace velto
