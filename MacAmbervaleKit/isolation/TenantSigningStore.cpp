#include "MacAmbervaleKit/isolation/TenantSigningStore.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "MacAmbervaleKit/isolation/TenantSigningWrapperScripts.hpp"
#include "platform/AtomicFile.hpp"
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

std::optional<std::string> readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return text;
}

// A profile is written as received (the Part's plain write), replacing a
// file of the same name.
void writeBytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw Error("TenantSigning", errno, "Could not write " + file.string());
}

// The bundle is on disk only while pk12util reads it: a private file made
// inside the 0700 Signing folder and unlinked whatever happens.
class TemporaryBundle {
public:
    TemporaryBundle(const fs::path& folder, const std::vector<std::uint8_t>& bytes) {
        std::string pattern = (folder / "velto-XXXXXX.p12").string();
        const int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd < 0) throw Error("TenantSigning", errno, std::string("Could not create a temporary file: ") + std::strerror(errno));
        path_ = pattern;
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = errno;
                ::close(fd);
                throw Error("TenantSigning", error, "Could not write the temporary file");
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TemporaryBundle() { ::unlink(path_.c_str()); }
    TemporaryBundle(const TemporaryBundle&) = delete;
    TemporaryBundle& operator=(const TemporaryBundle&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string tenantPrefix(const std::string& tenantID) { return UnicodeText::characterPrefix(tenantID, 8); }

void removeProfiles(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 16 && name.ends_with(".mobileprovision")) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace

TenantSigningStore::TenantSigningStore(Isolation isolation, ISecretStore& secrets, Tools tools,
                                       IProcessRunner& runner)
    : isolation_(std::move(isolation)), secrets_(secrets), tools_(std::move(tools)), runner_(runner) {}

TenantSigningStore& TenantSigningStore::shared() {
    static TenantSigningStore* store = [] {
        static LinuxSecretStore secrets(
            [](std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); });
        Tools tools;
        std::error_code error;
        tools.securityTool = fs::read_symlink("/proc/self/exe", error).parent_path() / "velto-security";
        if (auto folder = JSONFileUserDefaults().string("signingToolFolder"); folder && fs::path(*folder).is_absolute()) {
            tools.toolFolder = *folder;
        }
        Isolation isolation{[] { return TeamIsolationController::shared().isArmed(); },
                            [](const std::string& tenant) {
                                return TeamIsolationController::shared().ensureTenantRoot(tenant);
                            }};
        return new TenantSigningStore(std::move(isolation), secrets, std::move(tools), ProcessRunner::shared());
    }();
    return *store;
}

TenantSigningStore::Paths TenantSigningStore::paths(const std::string& tenantID) const {
    const fs::path tenant = isolation_.ensureTenantRoot(tenantID);
    Paths p;
    p.root = tenant / "Signing";
    p.keychain = p.root / "signing.keychain-db";
    p.profiles = p.root / "Profiles";
    p.mobileDeviceProfiles = tenant / "Library/MobileDevice/Provisioning Profiles";
    p.bin = tenant / "bin";
    p.ascDir = p.root / "asc";
    p.ascKeyId = p.ascDir / "key_id";
    p.ascIssuer = p.ascDir / "issuer_id";
    // The Signing folder holds the keychain, the key and, for a moment, a
    // bundle: nobody but the owner's user may list or open it.
    fs::create_directories(p.root);
    fs::permissions(p.root, fs::perms::owner_all);
    for (const fs::path& folder : {p.profiles, p.ascDir, p.bin, p.mobileDeviceProfiles}) {
        fs::create_directories(folder);
    }
    return p;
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

TenantSigningStore::ToolRun TenantSigningStore::runSecurity(const std::vector<std::string>& arguments,
                                                            const std::string& input) {
    ProcessRequest request;
    request.argv.push_back(tools_.securityTool.string());
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.standardInput = input;
    try {
        const ProcessResult result = runner_.run(request);
        return {result.succeeded() ? 0 : (result.exitCode != 0 ? result.exitCode : 1), result.standardOutput,
                result.standardError};
    } catch (const std::exception& error) {
        return {1, "", error.what()};
    }
}

std::string TenantSigningStore::toolMessage(const ToolRun& run) {
    return run.standardError.empty() ? run.standardOutput : run.standardError;
}

void TenantSigningStore::createKeychain(const std::string& tenantID) {
    const Paths p = paths(tenantID);
    if (fs::exists(p.keychain)) return;
    const std::string password = newPassword();
    {
        std::lock_guard guard(lock_);
        storePassword(tenantID, password);
    }
    const ToolRun created = runSecurity({"create-keychain", "-p", "-", p.keychain.string()}, password + "\n");
    if (created.status != 0) throw signingError(toolMessage(created));
    runSecurity({"set-keychain-settings", "-t", "86400", p.keychain.string()});
}

void TenantSigningStore::unlockKeychain(const std::string& tenantID) {
    const Paths p = paths(tenantID);
    const std::string password = keychainPassword(tenantID);
    const ToolRun unlocked = runSecurity({"unlock-keychain", "-p", "-", p.keychain.string()}, password + "\n");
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
    if (!fs::exists(p.keychain)) return {};
    try {
        unlockKeychain(tenantID);
    } catch (const std::exception&) {
        // The listing below does not need the keychain unlocked here.
    }
    const ToolRun listed = runSecurity({"find-identity", "-v", "-p", "codesigning", p.keychain.string()});
    return parseIdentities(listed.standardOutput);
}

std::optional<std::filesystem::path> TenantSigningStore::ascKeyFile(const Paths& paths) {
    std::error_code error;
    for (fs::directory_iterator it(paths.ascDir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("AuthKey_") && name.ends_with(".p8") && name.size() >= 11) return it->path();
    }
    return std::nullopt;
}

AmbervaleSigningStatus TenantSigningStore::status(const std::string& tenantID) {
    AmbervaleSigningStatus status;
    if (!isolation_.isArmed()) return status;
    const Paths p = paths(tenantID);
    status.isolationArmed = true;
    try {
        status.identities = identities(tenantID);
    } catch (const std::exception&) {
        status.identities.clear();
    }
    std::error_code error;
    for (fs::directory_iterator it(p.profiles, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().ends_with(".mobileprovision")) ++status.profileCount;
    }
    std::optional<std::string> keyID;
    if (auto text = readText(p.ascKeyId)) keyID = UnicodeText::trimmed(*text);
    status.hasAscKey = ascKeyFile(p).has_value() && keyID && !keyID->empty();
    if (status.hasAscKey) status.ascKeyId = keyID;
    status.hasCertificate = !status.identities.empty();
    return status;
}

void TenantSigningStore::importP12(const std::string& tenantID, const std::vector<std::uint8_t>& bytes,
                                   const std::string& password) {
    requireArmed();
    const Paths p = paths(tenantID);
    createKeychain(tenantID);
    const TemporaryBundle bundle(p.root, bytes);
    const std::string kcPassword = keychainPassword(tenantID);
    unlockKeychain(tenantID);
    const ToolRun imported = runSecurity(
        {"import", bundle.path().string(), "-k", p.keychain.string(), "-p", "-", "-P", "-", "-T",
         (tools_.toolFolder / "codesign").string(), "-T", tools_.securityTool.string(), "-T",
         (tools_.toolFolder / "xcodebuild").string(), "-A"},
        kcPassword + "\n" + password + "\n");
    if (imported.status != 0) throw signingError(toolMessage(imported));
    runSecurity({"set-key-partition-list", "-S", "apple-tool:,apple:,codesign:", "-s", "-k", "-", p.keychain.string()},
                kcPassword + "\n");
    writeWrapperScripts(tenantID);
    log("signing imported p12 user=", tenantID);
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
    const Paths p = paths(tenantID);
    const std::string name = profileUUID(bytes).value_or(randomUUIDString()) + ".mobileprovision";
    writeBytes(p.profiles / name, bytes);
    writeBytes(p.mobileDeviceProfiles / name, bytes);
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
    const Paths p = paths(tenantID);
    if (auto old = ascKeyFile(p)) {
        std::error_code ignored;
        fs::remove(*old, ignored);
    }
    AtomicFile::write(p.ascDir / ("AuthKey_" + keyFileStem(kid) + ".p8"), key + "\n", 0600);
    AtomicFile::write(p.ascKeyId, kid, 0600);
    AtomicFile::write(p.ascIssuer, issuer, 0600);
    writeWrapperScripts(tenantID);
    log("signing imported ASC key user=", tenantID);
}

void TenantSigningStore::removeKeychain(const Paths& paths, const std::string& tenantID) {
    if (fs::exists(paths.keychain)) fs::remove_all(paths.keychain);
    secrets_.remove(keychainService, tenantID);
}

void TenantSigningStore::removeASCKey(const Paths& paths) {
    std::error_code ignored;
    if (auto key = ascKeyFile(paths)) fs::remove(*key, ignored);
    fs::remove(paths.ascKeyId, ignored);
    fs::remove(paths.ascIssuer, ignored);
}

void TenantSigningStore::remove(const std::string& tenantID, const std::string& kind) {
    requireArmed();
    const Paths p = paths(tenantID);
    if (kind == "p12") {
        removeKeychain(p, tenantID);
    } else if (kind == "asc") {
        removeASCKey(p);
    } else if (kind == "all") {
        removeKeychain(p, tenantID);
        removeASCKey(p);
        removeProfiles(p.profiles);
        removeProfiles(p.mobileDeviceProfiles);
    } else {
        throw signingError("remove kind must be p12, asc, or all");
    }
    writeWrapperScripts(tenantID);
}

void TenantSigningStore::writeWrapperScripts(const std::string& tenantID) {
    const Paths p = paths(tenantID);
    for (const auto& script : TenantSigningWrapperScripts::scripts(tools_.toolFolder, tools_.securityTool)) {
        AtomicFile::write(p.bin / script.name, script.text, 0755);
    }
}

void TenantSigningStore::signingEnvironment(const std::string& tenantID, Environment& environment) {
    try {
        if (!isolation_.isArmed()) return;
        const Paths p = paths(tenantID);
        try {
            writeWrapperScripts(tenantID);
        } catch (const std::exception&) {
            // Scripts left from an earlier write still serve.
        }
        std::optional<AmbervaleSigningStatus> st;
        try {
            st = status(tenantID);
        } catch (const std::exception&) {
        }
        environment["VELTO_SIGNING_KEYCHAIN"] = p.keychain.string();
        environment["CODE_SIGN_KEYCHAIN"] = p.keychain.string();
        environment[hasIdentityEnvironmentKey] = st && st->hasCertificate ? "1" : "0";
        try {
            const std::string password = keychainPassword(tenantID);
            if (fs::exists(p.keychain)) environment[passwordEnvironmentKey] = password;
        } catch (const std::exception&) {
        }
        environment["VELTO_SIGNING_PROFILES"] = p.mobileDeviceProfiles.string();
        const auto key = ascKeyFile(p);
        const auto kid = readText(p.ascKeyId);
        const auto issuer = readText(p.ascIssuer);
        if (key && kid && issuer) {
            environment["VELTO_ASC_KEY"] = key->string();
            environment["VELTO_ASC_KEY_ID"] = UnicodeText::trimmed(*kid);
            environment["VELTO_ASC_ISSUER"] = UnicodeText::trimmed(*issuer);
        }
        const auto path = environment.find("PATH");
        environment["PATH"] = p.bin.string() + ":" + (path != environment.end() ? path->second : "/usr/bin:/bin");
    } catch (const std::exception&) {
        // The tenant's folders could not be made: the process starts as it was.
    }
}

}  // namespace velto
