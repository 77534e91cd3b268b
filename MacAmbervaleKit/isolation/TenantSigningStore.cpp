#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "MacAmbervaleKit/core/RemovalFailures.hpp"
#include "MacAmbervaleKit/isolation/HostSigningTool.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "MacAmbervaleKit/isolation/TenantFolder.hpp"
#include "MacAmbervaleKit/isolation/TenantSigningWrapperScripts.hpp"
#include "platform/ISecretStore.hpp"
#include "platform/JSONFileUserDefaults.hpp"
#include "platform/LinuxSecretStore.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/Base64.hpp"
#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIsolationOff = "Private workspaces must be on to add a signing certificate";
constexpr const char* kPKCS8Marker = "BEGIN PRIVATE KEY";

constexpr const char* kKeychainName = "signing.keychain-db";
constexpr const char* kKeyIDName = "key_id";
constexpr const char* kIssuerName = "issuer_id";

// The bundle is on disk only while the keychain tool reads it: a new file in
// the Signing folder, readable by the folder's group (the teammate account's
// where the folder is lent to it, so that the tool run as that account reads
// it) and removed whatever happens. It holds the private key, so an import
// that could not remove it logs its name (removeNow); on a failed import the
// import's own error is the one to answer.
class TemporaryBundle {
public:
    TemporaryBundle(const TenantFolder& folder, const std::vector<std::uint8_t>& bytes)
        : folder_(folder),
          name_(folder.create("velto-", ".p12",
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0640)) {}
    ~TemporaryBundle() {
        try {
            if (!removed_) folder_.remove(name_);
        } catch (const std::exception&) {
        }
    }
    void removeNow(RemovalFailures& stayed) {
        removed_ = true;
        stayed.attempt(name_, [&] { folder_.remove(name_); });
    }
    TemporaryBundle(const TemporaryBundle&) = delete;
    TemporaryBundle& operator=(const TemporaryBundle&) = delete;
    fs::path path() const { return folder_.path() / name_; }

private:
    const TenantFolder& folder_;
    std::string name_;
    bool removed_ = false;
};

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string tenantPrefix(const std::string& tenantID) { return UnicodeText::characterPrefix(tenantID, 8); }

void removeProfiles(const TenantFolder& folder, RemovalFailures& stayed) {
    for (const auto& name : folder.names()) {
        if (name.size() >= 16 && name.ends_with(".mobileprovision")) {
            stayed.attempt(name, [&] { folder.remove(name); });
        }
    }
}

std::string bytesText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool isASCKeyFileName(const std::string& name) {
    return name.starts_with("AuthKey_") && name.ends_with(".p8") && name.size() >= 11;
}

// What velto-security answers when a tool it ran outran its own limit (the
// way timeout(1) does); the last line of its error stream then says which.
constexpr int kToolTimedOut = 124;

// The relay of a teammate's sandbox ends the sandbox and leaves the
// teammate's groups on SIGTERM; SIGKILL only when it outstays this.
constexpr std::chrono::seconds kEndingGrace{5};

std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto begin = text.find_last_of('\n');
    return begin == std::string::npos ? text : text.substr(begin + 1);
}

}  // namespace

class TenantSigningStore::KeychainChange {
public:
    KeychainChange(TenantSigningStore& store, const std::string& tenantID)
        : store_(store), tenantID_(tenantID), change_(store.beginKeychainChange(tenantID)) {}
    KeychainChange(const KeychainChange&) = delete;
    KeychainChange& operator=(const KeychainChange&) = delete;
    // A change that failed midway leaves nothing known: the next start asks.
    ~KeychainChange() {
        if (!ended_) store_.endKeychainChange(tenantID_, change_, std::nullopt, false);
    }
    // What a listing after the change found; nothing: it could not tell.
    void endListed(std::optional<bool> hasIdentity) { end(hasIdentity, true); }
    // What the change itself tells, or nothing when it cannot.
    void end(std::optional<bool> hasIdentity, bool listed = false) {
        ended_ = true;
        store_.endKeychainChange(tenantID_, change_, hasIdentity, listed);
    }

private:
    TenantSigningStore& store_;
    const std::string tenantID_;
    const std::uint64_t change_;
    bool ended_ = false;
};

struct TenantSigningStore::Folders {
    fs::path tenant;
    TenantFolder signing;
    TenantFolder profiles;
    TenantFolder asc;
    TenantFolder bin;
    TenantFolder mobileDeviceProfiles;
};

TenantSigningStore::TenantSigningStore(Isolation isolation, ISecretStore& secrets, Tools tools,
                                       IProcessRunner& runner)
    : isolation_(std::move(isolation)), secrets_(secrets), tools_(std::move(tools)), runner_(runner) {}

TenantSigningStore& TenantSigningStore::shared() {
    static TenantSigningStore* store = [] {
        static LinuxSecretStore secrets(
            [](std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); });
        Tools tools;
        tools.securityTool = HostSigningTool::path();
        if (auto folder = JSONFileUserDefaults().string("signingToolFolder"); folder && fs::path(*folder).is_absolute()) {
            tools.toolFolder = *folder;
        }
        Isolation isolation{[] { return TeamIsolationController::shared().isArmed(); },
                            [](const std::string& tenant) {
                                return TeamIsolationController::shared().ensureTenantRoot(tenant);
                            },
                            [](const std::string& tenant, ProcessRequest request) {
                                return TeammateLaunch::confinedHostProgram(TeamIsolationController::shared(), tenant,
                                                                           std::move(request));
                            },
                            [] { return TeammateSandbox::account(); }};
        return new TenantSigningStore(std::move(isolation), secrets, std::move(tools), ProcessRunner::shared());
    }();
    return *store;
}

void TenantSigningStore::attachTo(TeamIsolationController& controller) {
    controller.setSigningEnvironment([this](const std::string& tenantID, Environment& environment) {
        signingEnvironment(tenantID, environment);
    });
}

TenantSigningStore::Paths TenantSigningStore::paths(const std::string& tenantID) const {
    const Paths p = pathsBelow(isolation_.ensureTenantRoot(tenantID));
    folders(tenantID);
    return p;
}

TenantSigningStore::Paths TenantSigningStore::pathsBelow(const fs::path& tenant) {
    Paths p;
    p.root = tenant / "Signing";
    p.keychain = p.root / kKeychainName;
    p.profiles = p.root / "Profiles";
    p.mobileDeviceProfiles = tenant / "Library/MobileDevice/Provisioning Profiles";
    p.bin = tenant / "bin";
    p.ascDir = p.root / "asc";
    p.ascKeyId = p.ascDir / kKeyIDName;
    p.ascIssuer = p.ascDir / kIssuerName;
    return p;
}

TenantSigningStore::Folders TenantSigningStore::folders(const std::string& tenantID) const {
    const fs::path tenant = isolation_.ensureTenantRoot(tenantID);
    Folders f{tenant, TenantFolder::make(tenant, "Signing"), TenantFolder::make(tenant, "Signing/Profiles"),
              TenantFolder::make(tenant, "Signing/asc"), TenantFolder::make(tenant, "bin"),
              TenantFolder::make(tenant, "Library/MobileDevice/Provisioning Profiles")};
    // The Signing folder holds the keychain, the key and, for a moment, a
    // bundle: nobody but the host and the teammate's account may list or
    // open it. The account makes its keychain there (the sticky bit keeps
    // the host's entries the host's) and reads the key the host writes.
    const auto account = isolation_.account ? isolation_.account() : std::nullopt;
    if (account) {
        f.signing.setAccess(account->gid, S_ISVTX | S_IRWXU | S_IRWXG);
        f.asc.setAccess(account->gid, S_IRWXU | S_IRGRP | S_IXGRP);
        handKeychainToAccount(f.signing, *account, tenantID);
    } else {
        f.signing.setAccess(std::nullopt, S_IRWXU);
    }
    return f;
}

// A keychain the host's own tool made, when that tool still ran as the host,
// is the host's: the tool, which runs as the teammate account now, could not
// open it, and the teammate would have to remove and import its certificate
// again. It becomes the account's, as a new one is. A failure leaves it as it
// was; the tool's own message then says what it cannot open.
void TenantSigningStore::handKeychainToAccount(const TenantFolder& signing, const TeammateAccount& account,
                                               const std::string& tenantID) {
    try {
        if (signing.handOver(kKeychainName, account.uid, account.gid)) {
            log("signing keychain made by the host handed to the account " + account.name + " user=", tenantID);
        }
    } catch (const std::exception& error) {
        log(std::string("signing keychain made by the host not handed over (") + error.what() + ") user=", tenantID);
    }
}

void TenantSigningStore::requireArmed() const {
    if (!isolation_.isArmed()) throw signingError(kIsolationOff);
}

void TenantSigningStore::log(const std::string& message, const std::string& tenantID) {
    AmbervaleFileLogger::logLine(message + tenantPrefix(tenantID), "signing");
}

std::string TenantSigningStore::newPassword() {
    std::vector<std::uint8_t> bytes(24);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw signingError("Could not make a tenant signing keychain password");
    }
    return Base64::encode(bytes);
}

void TenantSigningStore::storePassword(const std::string& tenantID, const std::string& password) {
    try {
        secrets_.write(keychainService, tenantID, password);
    } catch (const std::exception&) {
        throw signingError("Could not store tenant signing keychain password");
    }
}

std::string TenantSigningStore::keychainPassword(const std::string& tenantID) {
    std::lock_guard guard(lock_);
    if (auto stored = secrets_.read(keychainService, tenantID)) return *stored;
    std::string password = newPassword();
    storePassword(tenantID, password);
    return password;
}

TenantSigningStore::ToolRun TenantSigningStore::runSecurity(const std::string& tenantID,
                                                            const std::vector<std::string>& arguments,
                                                            const std::string& input) {
    ProcessRequest request;
    request.argv.push_back(tools_.securityTool.string());
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.standardInput = input;
    if (!isolation_.confineTool) {
        throw TeammateSandboxError("teammate sandbox unavailable: no way to run the keychain tool for a teammate");
    }
    const std::string subcommand = arguments.empty() ? std::string() : arguments.front();
    const std::chrono::seconds limit = subcommand == "import" ? tools_.importTimeLimit : tools_.toolTimeLimit;
    request.timeout = limit;
    request.timeoutSignals = {{SIGTERM, kEndingGrace}, {SIGKILL}};
    request.endsWithHost = true;
    request = isolation_.confineTool(tenantID, std::move(request));
    ProcessResult result;
    try {
        result = runner_.run(request);
    } catch (const std::exception& error) {
        return {1, "", error.what()};
    }
    if (result.timedOut) {
        // Named after the keychain tool, not the sandbox relay that ran it.
        const ProcessRequest asked{.argv = {tools_.securityTool.string()}, .timeout = limit};
        timeLimitPassed(tenantID, subcommand, ProcessRunner::timeLimitMessage(asked));
    }
    if (!result.terminationSignal && result.exitCode == kToolTimedOut) {
        timeLimitPassed(tenantID, subcommand, lastLine(result.standardError));
    }
    return {result.succeeded() ? 0 : (result.exitCode != 0 ? result.exitCode : 1), result.standardOutput,
            result.standardError};
}

void TenantSigningStore::timeLimitPassed(const std::string& tenantID, const std::string& subcommand,
                                         const std::string& message) {
    {
        // Whatever hangs the tool would hang a start's listing as long.
        std::lock_guard guard(lock_);
        IdentityHint& hint = identityHints_[tenantID];
        hint.hasIdentity.reset();
        hint.listingFailed = true;
    }
    // The tool's line is the teammate's to shape (its keychain, its tools).
    const std::string bounded = LogLineText::clientText(message);
    log("signing keychain tool " + subcommand + ": " + bounded + " user=", tenantID);
    throw TimeLimitPassed(bounded);
}

std::string TenantSigningStore::toolMessage(const ToolRun& run) {
    return run.standardError.empty() ? run.standardOutput : run.standardError;
}

void TenantSigningStore::createKeychain(const std::string& tenantID) {
    const Paths p = paths(tenantID);
    if (folders(tenantID).signing.has(kKeychainName)) return;
    const std::string password = newPassword();
    {
        std::lock_guard guard(lock_);
        storePassword(tenantID, password);
    }
    const ToolRun created = runSecurity(tenantID, {"create-keychain", "-p", "-", p.keychain.string()}, password + "\n");
    if (created.status != 0) throw signingError(toolMessage(created));
    runSecurity(tenantID, {"set-keychain-settings", "-t", "86400", p.keychain.string()});
}

void TenantSigningStore::unlockKeychain(const std::string& tenantID) {
    const Paths p = paths(tenantID);
    const std::string password = keychainPassword(tenantID);
    const ToolRun unlocked = runSecurity(tenantID, {"unlock-keychain", "-p", "-", p.keychain.string()}, password + "\n");
    if (unlocked.status != 0) throw signingError("Could not unlock tenant signing keychain");
}

std::vector<AmbervaleSigningIdentity> TenantSigningStore::parseIdentities(const std::string& output) {
    std::vector<AmbervaleSigningIdentity> found;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        std::size_t run = 0;
        std::optional<std::size_t> hexAt;
        for (std::size_t i = 0; i < line.size() && !hexAt; ++i) {
            run = isUpperHex(line[i]) ? run + 1 : 0;
            if (run == 40) hexAt = i + 1 - 40;
        }
        const auto quote = line.find('"');
        if (!hexAt || quote == std::string::npos) continue;
        const std::string rest = line.substr(quote + 1);
        std::string name = rest;
        for (std::size_t at = 0; at < rest.size();) {
            const auto next = rest.find('"', at);
            const std::string piece = rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
            if (!piece.empty()) {
                name = piece;
                break;
            }
            if (next == std::string::npos) break;
            at = next + 1;
        }
        found.push_back({name, line.substr(*hexAt, 40)});
    }
    return found;
}

std::vector<AmbervaleSigningIdentity> TenantSigningStore::identities(const std::string& tenantID) {
    const Paths p = paths(tenantID);
    if (!folders(tenantID).signing.has(kKeychainName)) return {};
    const IdentityHint seen = identityHint(tenantID);
    try {
        unlockKeychain(tenantID);
    } catch (const TeammateSandboxError&) {
        throw;
    } catch (const TimeLimitPassed&) {
        // What hangs the unlock hangs the listing too.
        throw;
    } catch (const std::exception&) {
        // The listing below does not need the keychain unlocked here.
    }
    const auto listed = listIdentities(tenantID, p);
    noteListing(tenantID, listed ? std::optional<bool>(!listed->empty()) : std::nullopt, seen);
    return listed.value_or(std::vector<AmbervaleSigningIdentity>{});
}

std::optional<std::vector<AmbervaleSigningIdentity>> TenantSigningStore::listIdentities(const std::string& tenantID,
                                                                                       const Paths& p) {
    if (!folders(tenantID).signing.has(kKeychainName)) return std::vector<AmbervaleSigningIdentity>{};
    const ToolRun listed = runSecurity(tenantID, {"find-identity", "-v", "-p", "codesigning", p.keychain.string()});
    if (listed.status != 0) return std::nullopt;
    return parseIdentities(listed.standardOutput);
}

TenantSigningStore::IdentityHint TenantSigningStore::identityHint(const std::string& tenantID) {
    std::lock_guard guard(lock_);
    return identityHints_[tenantID];
}

std::uint64_t TenantSigningStore::beginKeychainChange(const std::string& tenantID) {
    std::lock_guard guard(lock_);
    IdentityHint& hint = identityHints_[tenantID];
    hint.hasIdentity.reset();
    hint.listingFailed = false;
    ++hint.changesUnderWay;
    return ++hint.changesBegun;
}

void TenantSigningStore::keepListing(IdentityHint& hint, std::optional<bool> hasIdentity) {
    hint.hasIdentity = hasIdentity;
    hint.listingFailed = !hasIdentity;
}

void TenantSigningStore::endKeychainChange(const std::string& tenantID, std::uint64_t change,
                                           std::optional<bool> hasIdentity, bool listed) {
    std::lock_guard guard(lock_);
    IdentityHint& hint = identityHints_[tenantID];
    --hint.changesUnderWay;
    if (hint.changesBegun != change || hint.changesUnderWay != 0) {
        hint.hasIdentity.reset();
    } else if (listed) {
        keepListing(hint, hasIdentity);
    } else {
        hint.hasIdentity = hasIdentity;
    }
}

void TenantSigningStore::noteListing(const std::string& tenantID, std::optional<bool> hasIdentity,
                                     const IdentityHint& seen) {
    std::lock_guard guard(lock_);
    IdentityHint& hint = identityHints_[tenantID];
    const bool changedMeanwhile = seen.changesUnderWay != 0 || hint.changesUnderWay != 0 ||
                                  hint.changesBegun != seen.changesBegun;
    if (changedMeanwhile) return;
    keepListing(hint, hasIdentity);
}

std::optional<bool> TenantSigningStore::learnIdentityHint(const std::string& tenantID, const Paths& p) {
    try {
        const auto listed = listIdentities(tenantID, p);
        if (listed) return !listed->empty();
    } catch (const std::exception&) {
        // No sandbox for the tool: nothing is learnt.
    }
    return std::nullopt;
}

bool TenantSigningStore::hasIdentity(const std::string& tenantID, const Paths& p) {
    IdentityHint seen;
    {
        std::lock_guard guard(lock_);
        IdentityHint& hint = identityHints_[tenantID];
        if (hint.hasIdentity) return *hint.hasIdentity;
        // A change under way tells when it ends; a listing that could not
        // tell is not run again at every start (each would wait as long);
        // and one start's listing serves the starts meanwhile.
        if (hint.changesUnderWay != 0 || hint.listingFailed || hint.startListing) return false;
        hint.startListing = true;
        seen = hint;
    }
    const auto learnt = learnIdentityHint(tenantID, p);
    {
        std::lock_guard guard(lock_);
        identityHints_[tenantID].startListing = false;
    }
    noteListing(tenantID, learnt, seen);
    if (!learnt) {
        log("signing identity listing could not tell; starts say none until the next import, removal or status user=",
            tenantID);
    }
    return learnt.value_or(false);
}

TenantSigningTurns::Turn TenantSigningStore::turnOf(const std::string& tenantID) {
    auto turn = turns_.take(tenantID, tools_.importTimeLimit);
    if (!turn) throw signingError("An earlier signing request is still running; try again once it has ended");
    return std::move(*turn);
}

std::optional<std::filesystem::path> TenantSigningStore::ascKeyFile(const Paths& paths) {
    std::error_code error;
    for (fs::directory_iterator it(paths.ascDir, error), end; !error && it != end; it.increment(error)) {
        if (isASCKeyFileName(it->path().filename().string())) return it->path();
    }
    return std::nullopt;
}

AmbervaleSigningStatus TenantSigningStore::status(const std::string& tenantID) {
    AmbervaleSigningStatus status;
    if (!isolation_.isArmed()) return status;
    const auto turn = turnOf(tenantID);
    const Paths p = paths(tenantID);
    const Folders f = folders(tenantID);
    status.isolationArmed = true;
    try {
        status.identities = identities(tenantID);
    } catch (const TeammateSandboxError&) {
        // Not a keychain without identities: the tool could not run at all.
        throw;
    } catch (const TimeLimitPassed&) {
        // Nor when it could not finish.
        throw;
    } catch (const std::exception&) {
        status.identities.clear();
    }
    for (const auto& name : f.profiles.names()) {
        if (name.ends_with(".mobileprovision")) ++status.profileCount;
    }
    std::optional<std::string> keyID;
    if (auto text = f.asc.read(kKeyIDName)) keyID = UnicodeText::trimmed(*text);
    status.hasAscKey = ascKeyFile(p).has_value() && keyID && !keyID->empty();
    if (status.hasAscKey) status.ascKeyId = keyID;
    status.hasCertificate = !status.identities.empty();
    return status;
}

void TenantSigningStore::importP12(const std::string& tenantID, const std::vector<std::uint8_t>& bytes,
                                   const std::string& password) {
    requireArmed();
    const auto turn = turnOf(tenantID);
    KeychainChange change(*this, tenantID);
    const Paths p = paths(tenantID);
    createKeychain(tenantID);
    const Folders f = folders(tenantID);
    TemporaryBundle bundle(f.signing, bytes);
    const std::string kcPassword = keychainPassword(tenantID);
    unlockKeychain(tenantID);
    const ToolRun imported = runSecurity(
        tenantID,
        {"import", bundle.path().string(), "-k", p.keychain.string(), "-p", "-", "-P", "-", "-T",
         (tools_.toolFolder / "codesign").string(), "-T", tools_.securityTool.string(), "-T",
         (tools_.toolFolder / "xcodebuild").string(), "-A"},
        kcPassword + "\n" + password + "\n");
    if (imported.status != 0) throw signingError(toolMessage(imported));
    runSecurity(tenantID, {"set-key-partition-list", "-S", "apple-tool:,apple:,codesign:", "-s", "-k", "-", p.keychain.string()},
                kcPassword + "\n");
    RemovalFailures stayed;
    bundle.removeNow(stayed);
    change.endListed(learnIdentityHint(tenantID, p));
    writeWrapperScripts(f);
    log("signing imported p12 user=", tenantID);
    // The identity is in: an error now would only invite a second import.
    // The bundle left in the Signing folder is the owner's to see in the log.
    if (!stayed.empty()) log("signing import left its temporary bundle: " + stayed.describe() + " user=", tenantID);
}

std::optional<std::string> TenantSigningStore::profileUUID(const std::vector<std::uint8_t>& bytes) {
    // A UUID is ASCII, and ASCII bytes mean the same in UTF-8 and in Latin-1,
    // so the bytes are searched as they are.
    static const std::regex uuid(
        "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    const std::string text(bytes.begin(), bytes.end());
    std::smatch match;
    if (!std::regex_search(text, match, uuid)) return std::nullopt;
    return match.str();
}

void TenantSigningStore::importProfile(const std::string& tenantID, const std::vector<std::uint8_t>& bytes) {
    requireArmed();
    const auto turn = turnOf(tenantID);
    const Folders f = folders(tenantID);
    const std::string name = profileUUID(bytes).value_or(randomUUIDString()) + ".mobileprovision";
    f.profiles.write(name, bytesText(bytes), 0644);
    f.mobileDeviceProfiles.write(name, bytesText(bytes), 0644);
    log("signing imported profile user=", tenantID);
}

std::string TenantSigningStore::keyFileStem(const std::string& keyID) {
    // The organisation folder rule is this same mapping; the ids it gets
    // here are already trimmed.
    if (UnicodeText::trimmed(keyID).empty()) return "key";
    return TeamIsolationController::organizationFolderName(keyID);
}

void TenantSigningStore::importASCKey(const std::string& tenantID, const std::string& pem, const std::string& keyID,
                                      const std::string& issuerID) {
    requireArmed();
    const std::string key = UnicodeText::trimmed(pem);
    const std::string kid = UnicodeText::trimmed(keyID);
    const std::string issuer = UnicodeText::trimmed(issuerID);
    if (kid.empty() || issuer.empty() || key.find(kPKCS8Marker) == std::string::npos) {
        throw signingError("ASC API key needs .p8, Key ID, and Issuer ID");
    }
    const auto turn = turnOf(tenantID);
    const Paths p = paths(tenantID);
    const Folders f = folders(tenantID);
    // A key file left beside the new one could be the one found next.
    RemovalFailures stayed;
    removeASCKeyFiles(f.asc, stayed);
    if (!stayed.empty()) throw signingError(stayed.describe());
    // Readable by the folder's group: the teammate's notarization runs as
    // its account.
    f.asc.write("AuthKey_" + keyFileStem(kid) + ".p8", key + "\n", 0640);
    f.asc.write(kKeyIDName, kid, 0600);
    f.asc.write(kIssuerName, issuer, 0600);
    writeWrapperScripts(f);
    log("signing imported ASC key user=", tenantID);
}

bool TenantSigningStore::removeKeychain(const Folders& f, const std::string& tenantID, RemovalFailures& stayed) {
    bool gone = false;
    stayed.attempt(kKeychainName, [&] {
        f.signing.removeTree(kKeychainName);
        gone = true;
    });
    // A keychain that stays, even in part, is still locked by its password:
    // without it no later import could unlock it.
    if (gone) stayed.attempt("the keychain password", [&] { secrets_.remove(keychainService, tenantID); });
    return gone;
}

void TenantSigningStore::removeASCKeyFiles(const TenantFolder& asc, RemovalFailures& stayed) {
    for (const auto& name : asc.names()) {
        if (isASCKeyFileName(name)) stayed.attempt(name, [&] { asc.remove(name); });
    }
}

void TenantSigningStore::removeASCKey(const Folders& f, RemovalFailures& stayed) {
    removeASCKeyFiles(f.asc, stayed);
    for (const char* name : {kKeyIDName, kIssuerName}) {
        stayed.attempt(name, [&] { f.asc.remove(name); });
    }
}

void TenantSigningStore::remove(const std::string& tenantID, const std::string& kind) {
    requireArmed();
    if (kind != "p12" && kind != "asc" && kind != "all") throw signingError("remove kind must be p12, asc, or all");
    const auto turn = turnOf(tenantID);
    const Folders f = folders(tenantID);
    // Whatever cannot be removed is named in one error at the end; the rest
    // is removed all the same, so that a secret gone stays gone.
    RemovalFailures stayed;
    if (kind == "p12" || kind == "all") {
        KeychainChange change(*this, tenantID);
        // Without a keychain there is no identity; one that stayed in part
        // is asked again at the next start.
        change.end(removeKeychain(f, tenantID, stayed) ? std::optional<bool>(false) : std::nullopt);
    }
    if (kind == "asc" || kind == "all") removeASCKey(f, stayed);
    if (kind == "all") {
        removeProfiles(f.profiles, stayed);
        removeProfiles(f.mobileDeviceProfiles, stayed);
    }
    writeWrapperScripts(f);
    if (!stayed.empty()) {
        log("signing remove incomplete user=", tenantID);
        throw signingError(stayed.describe());
    }
}

void TenantSigningStore::writeWrapperScripts(const Folders& f) const {
    for (const auto& script : TenantSigningWrapperScripts::scripts(tools_.toolFolder, tools_.securityTool)) {
        if (!f.bin.holds(script.name, script.text, 0755)) f.bin.write(script.name, script.text, 0755);
    }
}

void TenantSigningStore::signingEnvironment(const std::string& tenantID, Environment& environment) {
    try {
        if (!isolation_.isArmed()) return;
        const Folders f = folders(tenantID);
        const Paths p = pathsBelow(f.tenant);
        try {
            writeWrapperScripts(f);
        } catch (const std::exception& error) {
            // Scripts left from an earlier write still serve; the owner
            // learns why these are not the store's.
            log("signing wrapper scripts not written (" + LogLineText::clientText(error.what()) + ") user=",
                tenantID);
        }
        const bool hasKeychain = f.signing.has(kKeychainName);
        environment["VELTO_SIGNING_KEYCHAIN"] = p.keychain.string();
        environment["CODE_SIGN_KEYCHAIN"] = p.keychain.string();
        environment[hasIdentityEnvironmentKey] = hasKeychain && hasIdentity(tenantID, p) ? "1" : "0";
        try {
            if (hasKeychain) environment[passwordEnvironmentKey] = keychainPassword(tenantID);
        } catch (const std::exception&) {
        }
        environment["VELTO_SIGNING_PROFILES"] = p.mobileDeviceProfiles.string();
        const auto key = ascKeyFile(p);
        const auto kid = f.asc.read(kKeyIDName);
        const auto issuer = f.asc.read(kIssuerName);
        if (key && kid && issuer) {
            environment["VELTO_ASC_KEY"] = key->string();
            environment["VELTO_ASC_KEY_ID"] = UnicodeText::trimmed(*kid);
            environment["VELTO_ASC_ISSUER"] = UnicodeText::trimmed(*issuer);
        }
        const auto path = environment.find("PATH");
        environment["PATH"] = p.bin.string() + ":" + (path != environment.end() ? path->second : "/usr/bin:/bin");
    } catch (const std::exception& error) {
        // The tenant's folders could not be made: the process starts as it was.
        log("signing environment not set (" + LogLineText::clientText(error.what()) + ") user=", tenantID);
    }
}

}  // namespace velto
