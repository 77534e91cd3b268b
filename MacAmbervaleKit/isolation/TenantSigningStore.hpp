#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/isolation/TenantSigningTurns.hpp"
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
// The keychain folder is the teammate's too, and what it plants there (a
// FIFO for a database file) can hold the tool for ever: every run has a
// time limit (Tools), after which its process group, the sandbox with it,
// is ended and the call fails with TimeLimitPassed. A teammate's calls run
// one at a time (TenantSigningTurns), so what it sends never adds up to
// more than one tool run of its calls at once.
//
// signingEnvironment runs at every start of a teammate's program, so it does
// no more than it must: the wrapper scripts are written only where they are
// missing or differ, and whether the keychain holds an identity is what the
// last import, removal or status listing left (identityHints_), asked of the
// tool only when nothing is known yet (the first start after the host
// starts), by one start at a time, never while a change is under way, and
// not again after a listing that could not tell until the next import,
// removal or status. Everything else is read anew at every call. The
// teammate may change its keychain with its own tools inside its sandbox;
// what it did there then shows in VELTO_SIGNING_HAS_IDENTITY only after the
// next import, removal or status, and that flag is only a hint to the
// teammate's own processes (the wrapper scripts), never a check the host
// relies on. Callable from any thread; `lock_` makes the read-or-create of
// a teammate's password and the hints atomic and is never held while a
// tool runs.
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
        // How long one run of the keychain tool may take, sandbox and all,
        // before its process group is ended: longer than the tool's own limit
        // on each certutil or pk12util run (15 s), so that its message,
        // which names the one that hung, comes first; an import, which reads
        // and writes a bundle, a little longer than the rest. A teammate's
        // call waits for its earlier one as long as an import may take.
        std::chrono::seconds toolTimeLimit{20};
        std::chrono::seconds importTimeLimit{30};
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

    // A run of the keychain tool, or of a tool it ran, outran its time limit
    // and was ended: "<program> did not finish within <N> s and was ended".
    class TimeLimitPassed : public Error {
    public:
        explicit TimeLimitPassed(const std::string& text) : Error("TenantSigning", 1, text) {}
    };

private:
    // Whether a teammate's keychain holds an identity, as far as the store
    // knows, and the keychain changes begun and under way: a listing that
    // ran while a change was under way, or began, tells nothing of the
    // keychain after it.
    struct IdentityHint {
        std::optional<bool> hasIdentity;
        // The last listing could not tell: starts do not ask again.
        bool listingFailed = false;
        // A start's listing runs.
        bool startListing = false;
        std::uint64_t changesBegun = 0;
        std::uint32_t changesUnderWay = 0;
    };
    // A keychain change under way, from its beginning (which forgets the
    // hint) to its end, whichever way it ends.
    class KeychainChange;

    // The identities, the keychain unlocked first; none without a keychain.
    std::vector<AmbervaleSigningIdentity> identities(const std::string& tenantID);
    // One "find-identity" run; none without a keychain, nothing when the
    // tool ran but could not list.
    std::optional<std::vector<AmbervaleSigningIdentity>> listIdentities(const std::string& tenantID, const Paths& p);
    // Whether one listing found an identity; nothing when the tool could
    // not tell, or could not run.
    std::optional<bool> learnIdentityHint(const std::string& tenantID, const Paths& p);
    // What the hint says, asking the tool once when it says nothing.
    bool hasIdentity(const std::string& tenantID, const Paths& p);
    IdentityHint identityHint(const std::string& tenantID);
    // Forgets the hint before the keychain changes; answers the count that
    // its end gives back.
    std::uint64_t beginKeychainChange(const std::string& tenantID);
    // Keeps what the change left (nothing: the listing after it could not
    // tell, when `listed`), unless another change is under way or began
    // since: then nothing is known until asked again.
    void endKeychainChange(const std::string& tenantID, std::uint64_t change, std::optional<bool> hasIdentity,
                           bool listed);
    // Keeps what a listing found (nothing: it could not tell), unless a
    // change was under way when it began (`seen`), or is or began since.
    void noteListing(const std::string& tenantID, std::optional<bool> hasIdentity, const IdentityHint& seen);
    static void keepListing(IdentityHint& hint, std::optional<bool> hasIdentity);
    // The teammate's turn for one call; throws when its earlier call holds
    // it longer than an import may take.
    TenantSigningTurns::Turn turnOf(const std::string& tenantID);
    void createKeychain(const std::string& tenantID);
    void unlockKeychain(const std::string& tenantID);
    std::string keychainPassword(const std::string& tenantID);
    void storePassword(const std::string& tenantID, const std::string& password);
    // Throws TeammateSandboxError when the tool cannot be started in the
    // teammate's sandbox, and TimeLimitPassed when it, or a tool it ran,
    // outran its time limit; any other start failure is in the answer.
    ToolRun runSecurity(const std::string& tenantID, const std::vector<std::string>& arguments,
                        const std::string& input = "");
    struct Folders;
    // Each wrapper script written where it is missing or differs.
    void writeWrapperScripts(const Folders& folders) const;
    void requireArmed() const;
    // Answers whether the keychain is gone.
    bool removeKeychain(const Folders& folders, const std::string& tenantID, RemovalFailures& stayed);
    static void removeASCKey(const Folders& folders, RemovalFailures& stayed);
    // Every "AuthKey_*.p8": the tools take the first one they find.
    static void removeASCKeyFiles(const TenantFolder& asc, RemovalFailures& stayed);
    static Paths pathsBelow(const std::filesystem::path& tenantRoot);
    // The folders of the Paths, made when missing and opened link-safely;
    // the Signing folder lent to the teammate account where there is one.
    Folders folders(const std::string& tenantID) const;
    static void handKeychainToAccount(const TenantFolder& signing, const TeammateAccount& account,
                                      const std::string& tenantID);
    static std::string newPassword();
    static std::string toolMessage(const ToolRun& run);
    // What a run that outran its limit answers, and the log says; starts
    // do not run the tool again until the next import, removal or status.
    [[noreturn]] void timeLimitPassed(const std::string& tenantID, const std::string& subcommand,
                                      const std::string& message);
    static void log(const std::string& message, const std::string& tenantID);

    Isolation isolation_;
    ISecretStore& secrets_;
    Tools tools_;
    IProcessRunner& runner_;
    std::mutex lock_;
    std::map<std::string, IdentityHint> identityHints_;
    TenantSigningTurns turns_;
};

}  // namespace velto
