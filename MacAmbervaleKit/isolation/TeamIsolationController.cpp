#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstring>
#include <cstring>
#include <fstream>
#include <sstream>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/files/PathJail.hpp"
#include "platform/AppFolders.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/DamagedFileAside.hpp"
#include "platform/TeammateFolderAccess.hpp"
#include "platform/UniqueFd.hpp"
#include "protocol/cloud/AmbervaleTeamIdentity.hpp"
#include "protocol/isolation/IsolationPolicyVerifier.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using TicketCase = CapabilityTicketVerifier::VerifyError::Case;

constexpr auto kExpiryGrace = std::chrono::seconds(30);
constexpr const char* kUseTeamUser = "ticket required: use Team SSH user u_<id>";
constexpr const char* kTicketRequired = "ticket required before files/shell";

[[noreturn]] void isolationError(const std::string& message) { throw Error("TeamIsolation", 401, message); }

// The folders of a tenant tree the teammate writes in besides its home and
// tmp; Signing and bin are the host's.
std::vector<fs::path> workFoldersOf(const fs::path& tenantRoot) {
    std::vector<fs::path> folders;
    for (const char* folder : {"Projects", "Library", "Library/Developer", "Library/Developer/CoreSimulator"}) {
        folders.push_back(tenantRoot / folder);
    }
    return folders;
}

// File-system failures reach callers as the host's error values, with the
// errno and the system's own text.
template <class Body>
auto fileSystemStep(Body&& body) {
    try {
        return body();
    } catch (const fs::filesystem_error& error) {
        throw Error("TeamIsolation", error.code().value(), error.what());
    }
}

void createFolders(const fs::path& folder) {
    fileSystemStep([&] { return fs::create_directories(folder); });
}

// One folder of a tenant tree inside the open folder `at`, made when
// missing and opened without following a link: the teammate writes in the
// tree, and a link it planted there (Library/Developer pointing at a folder
// only the host may write in) would otherwise have the host make and lend
// folders wherever it points. Such a link is reported and left alone.
UniqueFd openOrMakeFolder(int at, const std::string& name, const fs::path& shown) {
    constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
        throw Error("TeamIsolation", errno, "cannot create " + shown.string() + ": " + std::strerror(errno));
    }
    UniqueFd folder(::openat(at, name.c_str(), kFolderFlags));
    if (folder) return folder;
    const int error = errno;
    struct stat info{};
    if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        const std::string refusal = shown.string() + " is a link, which the host does not follow; remove it";
        logAuth("tenant folder refused: " + refusal);
        throw Error("TeamIsolation", ELOOP, refusal);
    }
    throw Error("TeamIsolation", error, "cannot open " + shown.string() + ": " + std::strerror(error));
}

// The folders of `relative` below the open folder `at`, each step as above.
UniqueFd makeFoldersBeneath(int at, const fs::path& base, const fs::path& relative) {
    UniqueFd current(::fcntl(at, F_DUPFD_CLOEXEC, 0));
    fs::path shown = base;
    for (const auto& step : relative) {
        shown /= step;
        current = openOrMakeFolder(current.get(), step.string(), shown);
    }
    return current;
}

bool linksTo(const fs::path& link, const fs::path& destination) {
    std::error_code error;
    const fs::path current = fs::read_symlink(link, error);
    if (error) return false;
    const fs::path resolved = fs::weakly_canonical(current, error);
    if (error) return false;
    const fs::path wanted = fs::weakly_canonical(destination, error);
    return !error && resolved == wanted;
}

// Makes `link` a symbolic link to `target`. A link already pointing there is
// kept; a link pointing elsewhere, or at nothing (lstat sees a dangling link
// that a test following links would miss), is replaced. A real file or
// folder at that name is someone's data: the operation fails instead.
void ensureLink(const fs::path& link, const fs::path& target) {
    const fs::path destination = PathJail::standardize(target);
    struct stat info {};
    if (::lstat(link.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            throw Error("TeamIsolation", EEXIST, link.string() + " is in the way of a link and was left alone");
        }
        if (linksTo(link, destination)) return;
        fileSystemStep([&] { return fs::remove(link); });
    }
    std::error_code error;
    fs::create_symlink(destination, link, error);
    // Another session of the same teammate may have made it meanwhile.
    if (error && !linksTo(link, destination)) {
        throw Error("TeamIsolation", error.value(), "could not link " + link.string() + ": " + error.message());
    }
}

// The tickets file's object; none when it is missing. One that is there but
// does not hold a JSON object is kept aside as "<name>.corrupt-<time>" and
// named in the log before a new file can be written over its name: it holds
// the teammates' tickets, which nobody else has a copy of.
std::optional<Json> readTicketsFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ignored;
        if (!fs::exists(fs::symlink_status(file, ignored))) return std::nullopt;
    }
    std::string problem = "it cannot be read";
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        try {
            Json value = parseJSON(text.str());
            if (value.is_object()) return value;
            problem = "it does not hold a JSON object";
        } catch (const DecodingError& error) {
            problem = error.what();
        }
    }
    const auto aside = DamagedFileAside::setAsideNow(file);
    using Outcome = DamagedFileAside::SetAside::Outcome;
    if (aside.outcome == Outcome::kept) {
        logAuth("isolation tickets file " + file.string() + " is unusable (" + problem + "); kept as " +
                aside.keptAs + "; teammates present their tickets again");
    } else if (aside.outcome == Outcome::failed) {
        logAuth("isolation tickets file " + file.string() + " is unusable (" + problem +
                ") and could not be kept aside (" + std::strerror(aside.error) + ")");
        throw Error("TeamIsolation", aside.error, "the isolation tickets file is unusable and could not be kept aside");
    }
    return std::nullopt;
}

// The "tickets" table of a tickets file written for this device; none for
// any other file.
std::optional<std::map<std::string, std::string>> ticketTable(const std::optional<Json>& file,
                                                              const std::string& deviceID) {
    if (!file) return std::nullopt;
    auto device = file->find("device_id");
    auto tickets = file->find("tickets");
    if (device == file->end() || !device->is_string() || device->get_ref<const std::string&>() != deviceID) {
        return std::nullopt;
    }
    if (tickets == file->end() || !tickets->is_object()) return std::nullopt;
    std::map<std::string, std::string> table;
    for (const auto& [subject, ticket] : tickets->items()) {
        if (!ticket.is_string()) return std::nullopt;
        table[subject] = ticket.get<std::string>();
    }
    return table;
}

bool isLetterMarkOrNumber(utf8proc_int32_t scalar) {
    const auto category = utf8proc_category(scalar);
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO;
}

bool isLetterOrNumber(utf8proc_int32_t scalar) {
    const auto category = utf8proc_category(scalar);
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
           (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

// One step through UTF-8: the scalar and its length; a byte that starts no
// valid sequence is a scalar of its own that no category claims.
std::pair<utf8proc_int32_t, std::size_t> nextScalar(const std::string& text, std::size_t at) {
    utf8proc_int32_t scalar = -1;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                         static_cast<utf8proc_ssize_t>(text.size() - at), &scalar);
    if (length <= 0) return {-1, 1};
    return {scalar, static_cast<std::size_t>(length)};
}

}  // namespace

TeamIsolationController::TeamIsolationController(const Clock& clock)
    : clock_(clock), sharedRoot_(AppFolders::homeFolder() / "Projects") {}

std::shared_ptr<TeamIsolationController> TeamIsolationController::sharedPointer() {
    static const auto controller = std::make_shared<TeamIsolationController>();
    return controller;
}

TeamIsolationController& TeamIsolationController::shared() { return *sharedPointer(); }

// MARK: policy

bool TeamIsolationController::applyIsolationPolicy(const std::string& token, const std::string& keyX,
                                                   const std::string& deviceID) {
    IsolationPolicyVerifier::Claims policy;
    try {
        policy = IsolationPolicyVerifier::verify(token, keyX, deviceID, clock_.date());
    } catch (const std::exception& error) {
        logAuth(std::string("isolation policy verify failed: ") + error.what());
        return false;
    }
    bool restoreDue = false;
    {
        // The logger only queues the line, so it is handed over under the lock.
        std::lock_guard guard(lock_);
        if (policy.epoch < lastEpoch_) {
            logAuth("isolation policy replay rejected n=" + std::to_string(policy.epoch) +
                    " last=" + std::to_string(lastEpoch_));
            return false;
        }
        lastEpoch_ = policy.epoch;
        deviceID_ = deviceID;
        jwkX_ = keyX;
        organizationID_ = policy.organizationID;
        if (policy.isolation) {
            restoreDue = !armed_ || sessions_.empty();
            armed_ = true;
            logAuth("isolation policy armed device=" + deviceID + " n=" + std::to_string(policy.epoch) +
                    " org=" + UnicodeText::characterPrefix(policy.organizationID, 8));
        } else {
            armed_ = false;
            sessions_.clear();
            logAuth("isolation policy disarmed n=" + std::to_string(policy.epoch));
        }
    }
    if (!policy.isolation) {
        deleteTicketsFile();
    } else if (restoreDue) {
        restoreTickets();
    }
    return true;
}

void TeamIsolationController::disarm() {
    {
        std::lock_guard guard(lock_);
        armed_ = false;
        lastEpoch_ = -1;
        deviceID_.clear();
        jwkX_.clear();
        organizationID_.clear();
        sessions_.clear();
    }
    deleteTicketsFile();
    logAuth("isolation grant disarmed");
}

void TeamIsolationController::setHostToolsSync(HostToolsSync sync) {
    std::lock_guard guard(lock_);
    hostToolsSync_ = std::move(sync);
}

void TeamIsolationController::setSigningEnvironment(SigningEnvironment apply) {
    std::lock_guard guard(lock_);
    signingEnvironment_ = std::move(apply);
}

void TeamIsolationController::applySigningEnvironment(const std::string& userID,
                                                      std::map<std::string, std::string>& environment) {
    SigningEnvironment apply;
    {
        // Called unlocked: the signing store asks this controller again.
        std::lock_guard guard(lock_);
        apply = signingEnvironment_;
    }
    if (apply) apply(userID, environment);
}

void TeamIsolationController::setHostToolPath(HostToolPath path) {
    std::lock_guard guard(lock_);
    hostToolPath_ = std::move(path);
}

void TeamIsolationController::setHostToolFolders(HostToolFolders folders) {
    std::lock_guard guard(lock_);
    hostToolFolders_ = std::move(folders);
}

// Called outside the lock: the store's sync works on files and asks this
// controller whether it is armed.
void TeamIsolationController::applyToolPath(const std::string& userID, std::map<std::string, std::string>& environment) {
    HostToolPath path;
    {
        std::lock_guard guard(lock_);
        path = hostToolPath_;
    }
    if (path) path(userID, environment);
}

bool TeamIsolationController::isArmedLocked() const { return armed_ && !jwkX_.empty() && !deviceID_.empty(); }

bool TeamIsolationController::isArmed() const {
    std::lock_guard guard(lock_);
    return isArmedLocked();
}

TeamIsolationController::VerificationContext TeamIsolationController::verificationContext() const {
    std::lock_guard guard(lock_);
    return {deviceID_, jwkX_, isArmedLocked()};
}

// MARK: tickets

std::optional<std::string> TeamIsolationController::teamUserID(const std::string& sshUserName) const {
    return AmbervaleTeamIdentity::userID(sshUserName);
}

std::string TeamIsolationController::teamSSHUserName(const std::string& userID) const {
    return AmbervaleTeamIdentity::sshUserName(userID);
}

ITeamIsolation::Claims TeamIsolationController::admitTicket(const std::string& ticket) {
    auto claims = admitCapabilityTicket(ticket);
    return {claims.subject, claims.orgRole, claims.expiresAt};
}

TeamIsolationController::TicketClaims TeamIsolationController::admitCapabilityTicket(const std::string& ticket) {
    const auto context = verificationContext();
    if (!context.armed) throw CapabilityTicketVerifier::VerifyError(TicketCase::isolationRequired);
    auto claims = CapabilityTicketVerifier::verify(ticket, context.jwkX, context.deviceID, true, clock_.date());
    if (claims.subject.empty()) throw CapabilityTicketVerifier::VerifyError(TicketCase::malformed);
    HostToolsSync sync;
    {
        std::lock_guard guard(lock_);
        sessions_[claims.subject] = claims;
        sync = hostToolsSync_;
    }
    rememberTicket(claims.subject, ticket);
    ensureTenantRoot(claims.subject);
    if (sync) sync(claims.subject);
    logAuth("ticket_ok sub=" + UnicodeText::characterPrefix(claims.subject, 8) +
            " iso=" + (claims.isolation ? "true" : "false") + " role=" + claims.orgRole.value_or("-"));
    return claims;
}

std::optional<TeamIsolationController::TicketClaims> TeamIsolationController::sessionClaims(
    const std::string& subject) const {
    std::lock_guard guard(lock_);
    auto found = sessions_.find(subject);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
}

void TeamIsolationController::rememberTicket(const std::string& subject, const std::string& ticket) {
    const std::string deviceID = verificationContext().deviceID;
    if (deviceID.empty() || subject.empty() || ticket.empty()) return;
    std::lock_guard fileGuard(ticketsFileLock_);
    try {
        const fs::path file = ticketsFileURL();
        auto table = ticketTable(readTicketsFile(file), deviceID).value_or(std::map<std::string, std::string>{});
        table[subject] = ticket;
        Json document{{"device_id", deviceID}, {"tickets", table}};
        // The file holds credentials: it is 0600 from the moment it exists.
        AtomicFile::write(file, writeStoredJSON(document), 0600);
    } catch (const std::exception&) {
        // A ticket that is not remembered only has to be presented again after a restart.
    }
}

void TeamIsolationController::restoreTickets() {
    const std::string deviceID = verificationContext().deviceID;
    if (deviceID.empty()) return;
    std::optional<std::map<std::string, std::string>> table;
    {
        std::lock_guard fileGuard(ticketsFileLock_);
        try {
            table = ticketTable(readTicketsFile(ticketsFileURL()), deviceID);
        } catch (const Error&) {
            return;  // the file stays as it is; the log says why
        }
    }
    if (!table) return;
    int admitted = 0;
    for (const auto& [subject, ticket] : *table) {
        try {
            admitCapabilityTicket(ticket);
            ++admitted;
        } catch (const std::exception&) {
            // An expired or foreign ticket waits in the file for its owner to present a new one.
        }
    }
    if (admitted > 0) logAuth("isolation tickets restored n=" + std::to_string(admitted));
}

void TeamIsolationController::deleteTicketsFile() {
    std::lock_guard fileGuard(ticketsFileLock_);
    std::error_code ignored;
    fs::remove(ticketsFileURL(), ignored);
}

fs::path TeamIsolationController::ticketsFileURL() const { return AppFolders::applicationFolder() / ticketsFileName; }

fs::path TeamIsolationController::tenantsFolder() const { return AppFolders::applicationFolder() / "Tenants"; }

fs::path TeamIsolationController::teamSharedFolder() const { return AppFolders::applicationFolder() / "TeamShared"; }

// MARK: roots

fs::path TeamIsolationController::tenantProjectsRoot(const std::optional<std::string>& sshUserName,
                                                     const fs::path& defaultRoot) {
    if (!isArmed()) return defaultRoot;
    auto id = teamUserID(sshUserName.value_or(""));
    if (!id) isolationError(kUseTeamUser);
    auto claims = sessionClaims(*id);
    if (!claims || claims->expiresAt <= clock_.date() - kExpiryGrace) isolationError(kTicketRequired);
    return ensureTenantRoot(claims->subject) / "Projects";
}

std::vector<fs::path> TeamIsolationController::allowedRoots(const std::optional<std::string>& sshUserName,
                                                            const fs::path& defaultRoot) {
    if (!isArmed()) return {PathJail::standardize(defaultRoot)};
    const fs::path projects = PathJail::standardize(tenantProjectsRoot(sshUserName, defaultRoot));
    std::vector<fs::path> roots{projects, projects.parent_path() / "tmp"};
    if (auto shared = teamSharedRoot()) roots.push_back(PathJail::standardize(*shared));
    return roots;
}

std::optional<fs::path> TeamIsolationController::teamSharedRoot() {
    std::string organization;
    {
        std::lock_guard guard(lock_);
        if (!isArmedLocked()) return std::nullopt;
        organization = organizationID_;
    }
    if (UnicodeText::trimmed(organization).empty()) return std::nullopt;
    const fs::path folder = teamSharedFolder() / organizationFolderName(organization);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder;
}

// MARK: tenant folders

fs::path TeamIsolationController::ensureTenantRoot(const std::string& tenantID) {
    std::error_code ignored;
    fs::create_directories(tenantsFolder(), ignored);
    const fs::path root = tenantsFolder() / tenantID;
    createFolders(root.parent_path());
    const UniqueFd rootFolder = openOrMakeFolder(AT_FDCWD, root.string(), root);
    for (const char* folder : {"Projects", "tmp", "Library/Developer/CoreSimulator", "Signing", "bin"}) {
        makeFoldersBeneath(rootFolder.get(), root, folder);
    }
    linkTeamShared(root / "Projects");
    lendToTeammateAccount(root);
    return root;
}

// A host run as root lends the tree to the teammate account at once, so that
// the SFTP and coding-agent work done as that account finds it writable
// before any process of the teammate has run. Where it cannot, the tree
// stays the host's alone and the teammate's first process says why.
void TeamIsolationController::lendToTeammateAccount(const fs::path& tenantRoot) {
    try {
        const auto account = TeammateSandbox::account();
        if (!account) return;
        TeammateConfinement folders{.tenantRoot = tenantRoot, .workFolders = workFoldersOf(tenantRoot)};
        folders.sharedFolder = teamSharedRoot();
        TeammateFolderAccess::lend(folders, *account);
    } catch (const std::exception&) {
    }
}

void TeamIsolationController::linkTeamShared(const fs::path& projects) {
    auto shared = teamSharedRoot();
    if (!shared) return;
    createFolders(*shared);
    ensureLink(projects / "Shared", *shared);
}

fs::path TeamIsolationController::tenantHomeLink(const std::string& tenantID, const fs::path& tenantRoot) {
    const fs::path folder = AppFolders::homeFolder() / ".velto" / "t";
    createFolders(folder);
    const fs::path link = folder / shortTenantName(tenantID);
    ensureLink(link, tenantRoot);
    return link;
}

fs::path TeamIsolationController::tenantHomeLink(const std::string& tenantID) {
    return tenantHomeLink(tenantID, ensureTenantRoot(tenantID));
}

// Only the teammate's own values: the host's environment is the owner's
// (its session, its secrets), and TeammateEnvironment decides what of it a
// teammate keeps.
std::map<std::string, std::string> TeamIsolationController::sessionEnvironment(const std::string& userID) {
    const fs::path home = tenantHomeLink(userID);
    std::map<std::string, std::string> environment;
    environment["HOME"] = home.string();
    environment["CFFIXED_USER_HOME"] = home.string();
    environment["VELTO_PROJECTS_ROOT"] = (home / "Projects").string();
    environment["VELTO_TENANT_ID"] = userID;
    return environment;
}

TeammateConfinement TeamIsolationController::confinement(const std::string& userID) {
    TeammateConfinement confinement;
    confinement.tenantRoot = PathJail::standardize(ensureTenantRoot(userID));
    confinement.homeLink = tenantHomeLink(userID, confinement.tenantRoot);
    confinement.workFolders = workFoldersOf(confinement.tenantRoot);
    if (auto shared = teamSharedRoot()) confinement.sharedFolder = PathJail::standardize(*shared);
    HostToolFolders folders;
    {
        std::lock_guard guard(lock_);
        folders = hostToolFolders_;
    }
    if (folders) confinement.toolFolders = folders();
    return confinement;
}

// MARK: names

std::string TeamIsolationController::organizationFolderName(const std::string& organizationID) {
    const std::string text = UnicodeText::trimmed(organizationID);
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto [scalar, length] = nextScalar(text, at);
        const bool kept = scalar == '-' || scalar == '_' || (scalar >= 0 && isLetterMarkOrNumber(scalar));
        out += kept ? text.substr(at, length) : "-";
        at += length;
    }
    return out.empty() ? "org" : out;
}

std::string TeamIsolationController::shortTenantName(const std::string& tenantID) {
    const std::string text = UnicodeText::trimmed(tenantID);
    std::string out;
    std::size_t kept = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    bool keepCluster = false;
    for (std::size_t at = 0; at < text.size() && kept <= 32;) {
        const auto [scalar, length] = nextScalar(text, at);
        const bool startsCluster = previous < 0 || scalar < 0 || utf8proc_grapheme_break_stateful(previous, scalar, &state);
        if (startsCluster) {
            keepCluster = scalar >= 0 && isLetterOrNumber(scalar);
            if (keepCluster) ++kept;
            if (scalar < 0) state = 0;
        }
        if (keepCluster && kept <= 32) out += text.substr(at, length);
        previous = scalar;
        at += length;
    }
    return out.empty() ? "tenant" : out;
}

// MARK: owner's root

fs::path TeamIsolationController::sharedRootPath() const {
    std::lock_guard guard(lock_);
    return sharedRoot_;
}

void TeamIsolationController::setSharedRoot(fs::path root) {
    std::lock_guard guard(lock_);
    sharedRoot_ = std::move(root);
}

}  // namespace velto
