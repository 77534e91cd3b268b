#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ProcessRunner.hpp"
#include "platform/TeammateAccount.hpp"
#include "protocol/wire/AmbervaleSigningStatus.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

class IProcessRunner;
class ISecretStore;
class TeamIsolationController;
class RemovalFailures;
class TenantFolder;

// Each admitted teammate's own signing material, apart from the owner's and
// every other teammate's: an NSS database "keychain" of certificates and
// keys, provisioning profiles, one App Store Connect API key, and the
// wrapper scripts in the teammate's bin folder that point the build,
// signing and notarization tools at them.
//
// The keychain password is 24 random bytes in Base64, kept only in the
// secret store (service `keychainService`, account the teammate id), handed
// to velto-security on its standard input and to the teammate's processes in
// VELTO_SIGNING_KC_PW; it never reaches a command line, a file or a log line.
//
// velto-security works on the teammate's bundle and keychain, so it runs as
// the teammate, in its sandbox, never as the host: the Signing folder is lent
// to the teammate account like the rest of its tree, and the keychain the
// tool makes there is the account's. The teammate writes in its tree, so the
// store reaches every file there by descriptor and never follows a link the
// teammate planted (TenantFolder).
//
// Nothing is cached: every call reads files, the secret store and the tool
// anew. Callable from any thread; `lock_` only makes the read-or-create of a
// teammate's password atomic and is never held while a tool runs.
class TenantSigningStore {
public:
    // What the store needs of team isolation.
    struct Isolation {
        std::function<bool()> isArmed;
        // The teammate's root folder, made when missing; throws when it cannot be.
        std::function<std::filesystem::path(const std::string& tenantID)> ensureTenantRoot;
        // One run of the keychain tool as it is started for the teammate: in
        // its sandbox, as the teammate, with its environment
        // (TeammateLaunch::confinedHostProgram in the host). Throws
        // TeammateSandboxError when that cannot be done; the operation then
        // fails with it and the tool runs nowhere. Without one, no tool runs.
        std::function<ProcessRequest(const std::string& tenantID, ProcessRequest request)> confineTool{};
        // The account the teammate's processes run as, which the Signing
        // folder is lent to (none: they run as the host's own user, and the
        // folder stays the host's alone). Throws when a root host has none.
        std::function<std::optional<TeammateAccount>()> account{};
    };

    // Host settings: the folder of the real build and signing tools and the
    // keychain tool that stands in for the system's.
    struct Tools {
        std::filesystem::path securityTool;
        std::filesystem::path toolFolder = "/usr/bin";
    };

    struct Paths {
        std::filesystem::path root;
        std::filesystem::path keychain;
        std::filesystem::path profiles;
        std::filesystem::path mobileDeviceProfiles;
        std::filesystem::path bin;
        std::filesystem::path ascDir;
        std::filesystem::path ascKeyId;
        std::filesystem::path ascIssuer;
    };

    // What one run of the keychain tool left.
    struct ToolRun {
        std::int32_t status = 1;
        std::string standardOutput;
        std::string standardError;
    };

    using Environment = std::map<std::string, std::string>;

    static constexpr const char* keychainService = "com.orrinvaldmark.VeltoMacAmbervale.tenant-signing";
    static constexpr const char* passwordEnvironmentKey = "VELTO_SIGNING_KC_PW";
    static constexpr const char* hasIdentityEnvironmentKey = "VELTO_SIGNING_HAS_IDENTITY";

    TenantSigningStore(Isolation isolation, ISecretStore& secrets, Tools tools, IProcessRunner& runner);

    // The process's store, made on first use by makeShared: the shared team
    // isolation controller, the host's secret store, velto-security beside
    // this program and the "signingToolFolder" setting (else /usr/bin).
    static TenantSigningStore& shared();

    // Makes the controller point every teammate's programs at the
    // teammate's signing material (signingEnvironment) through this store,
    // which must outlive the controller's use of it.
    void attachTo(TeamIsolationController& controller);

    AmbervaleSigningStatus status(const std::string& tenantID);
    void importP12(const std::string& tenantID, const std::vector<std::uint8_t>& bytes, const std::string& password);
    void importProfile(const std::string& tenantID, const std::vector<std::uint8_t>& bytes);
    void importASCKey(const std::string& tenantID, const std::string& pem, const std::string& keyID,
                      const std::string& issuerID);
    // kind: "p12", "asc" or "all".
    void remove(const std::string& tenantID, const std::string& kind);
    // Points a teammate's process at its signing material; never fails.
    void signingEnvironment(const std::string& tenantID, Environment& environment);

    Paths paths(const std::string& tenantID) const;

    // The identities in "find-identity" output: per line the first run of 40
    // upper-case hexadecimal digits and the text after the first double quote
    // up to the next one; lines without either are skipped.
    static std::vector<AmbervaleSigningIdentity> parseIdentities(const std::string& output);
    // The first UUID-shaped text of a profile, its letter case kept.
    static std::optional<std::string> profileUUID(const std::vector<std::uint8_t>& bytes);
    // A key id as a file name part: every scalar but a letter, mark, digit,
    // "-" and "_" made "-"; "key" when empty.
    static std::string keyFileStem(const std::string& keyID);
    // The first "AuthKey_*.p8" in the key folder.
    static std::optional<std::filesystem::path> ascKeyFile(const Paths& paths);

    static Error signingError(const std::string& text) { return Error("TenantSigning", 1, text); }

private:
    std::vector<AmbervaleSigningIdentity> identities(const std::string& tenantID);
    void createKeychain(const std::string& tenantID);
    void unlockKeychain(const std::string& tenantID);
    std::string keychainPassword(const std::string& tenantID);
    void storePassword(const std::string& tenantID, const std::string& password);
    // Throws TeammateSandboxError when the tool cannot be started in the
    // teammate's sandbox; any other start failure is in the answer.
    ToolRun runSecurity(const std::string& tenantID, const std::vector<std::string>& arguments,
                        const std::string& input = "");
    void writeWrapperScripts(const std::string& tenantID);
    void requireArmed() const;
    void removeKeychain(const std::string& tenantID, RemovalFailures& stayed);
    void removeASCKey(const std::string& tenantID, RemovalFailures& stayed);
    // The folders of the Paths, made when missing and opened link-safely;
    // the Signing folder lent to the teammate account where there is one.
    struct Folders;
    Folders folders(const std::string& tenantID) const;
    static void handKeychainToAccount(const TenantFolder& signing, const TeammateAccount& account,
                                      const std::string& tenantID);
    static std::string newPassword();
    static std::string toolMessage(const ToolRun& run);
    static void log(const std::string& message, const std::string& tenantID);

    Isolation isolation_;
    ISecretStore& secrets_;
    Tools tools_;
    IProcessRunner& runner_;
    std::mutex lock_;
};

}  // namespace velto
