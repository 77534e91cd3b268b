#include "platform/TeammateSandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "platform/AppFolders.hpp"
#include "platform/LandlockScope.hpp"
#include "platform/ProcessRunner.hpp"
#include "platform/SandboxExecCommand.hpp"
#include "platform/TeammateFolderAccess.hpp"
#include "platform/TeammateGroupLock.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "bwrap";

// The namespaces and the process's standing; the mount namespace comes with
// every bwrap.
const std::vector<std::string> kIsolation{"--unshare-user", "--disable-userns", "--unshare-pid",
                                          "--unshare-ipc",  "--unshare-uts",    "--cap-drop", "ALL"};
// Run by root: a user namespace of bwrap's would map the sandbox to root
// outside. The init keeps only what it needs to become the teammate account,
// and makes the user namespace itself once it is that account.
const std::vector<std::string> kRootIsolation{"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--cap-drop",
                                              "ALL",           "--cap-add",     "CAP_SETUID",    "--cap-add",
                                              "CAP_SETGID"};

const std::vector<std::string>& isolationFor(bool runsAsAccount) {
    return runsAsAccount ? kRootIsolation : kIsolation;
}

// System folders shown read-only when they are folders, and re-made as the
// same link when they are links (the merged /usr layout).
const std::vector<const char*> kSystemFolders{"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                              "/etc", "/opt"};
// What tools read of /var/lib: dpkg's database and its alternatives.
const std::vector<const char*> kSystemState{"/var/lib/dpkg"};

bool isLink(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool isFolder(const fs::path& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void add(std::vector<std::string>& options, std::initializer_list<std::string> words) {
    options.insert(options.end(), words);
}

bool within(const fs::path& path, const fs::path& folder) {
    const std::string text = path.string();
    return text == folder.string() || text.starts_with(folder.string() + "/");
}

// bwrap's options, with what each mount needs on the way to it. bwrap run by
// root makes the folders on the way to a mount point (/var, /run, the parents
// of the tenant's tree) mode 0700, which the teammate account could not
// pass: for it they are made beforehand, 0755. A folder at or inside an
// earlier mount is left alone: it is the mount, or the host's own; inside
// the tenant's tmp (a tree kept below /tmp) it is the tenant's, and made too.
class SandboxMounts {
public:
    SandboxMounts(std::vector<std::string>& options, bool openWay) : options_(options), openWay_(openWay) {}

    void mount(const char* option, const std::string& source, const fs::path& destination) {
        if (openWay_) openWayTo(destination);
        add(options_, {option, source, destination.string()});
        mounted_.push_back(destination);
    }

    // A mount of the tenant's own tmp: what lies on the way through it is
    // the tenant's.
    void mountTenantTemporary(const std::string& source, const fs::path& destination) {
        mount("--bind", source, destination);
        mounted_.pop_back();
        tenantTemporary_.push_back(destination);
    }

private:
    void openWayTo(const fs::path& destination) {
        fs::path folder("/");
        for (const auto& step : destination.parent_path().relative_path()) {
            folder /= step;
            if (madeOrMounted(folder)) continue;
            add(options_, {"--perms", "0755", "--dir", folder.string()});
            made_.push_back(folder);
        }
    }

    bool madeOrMounted(const fs::path& folder) const {
        for (const auto& mounted : mounted_) {
            if (within(folder, mounted)) return true;
        }
        if (std::find(tenantTemporary_.begin(), tenantTemporary_.end(), folder) != tenantTemporary_.end()) return true;
        return std::find(made_.begin(), made_.end(), folder) != made_.end();
    }

    std::vector<std::string>& options_;
    bool openWay_;
    std::vector<fs::path> mounted_;
    std::vector<fs::path> tenantTemporary_;
    std::vector<fs::path> made_;
};

void addSystem(SandboxMounts& mounts) {
    for (const char* name : kSystemFolders) {
        const fs::path path(name);
        std::error_code error;
        if (isLink(path)) {
            const fs::path target = fs::read_symlink(path, error);
            if (!error) mounts.mount("--symlink", target.string(), path);
        } else if (isFolder(path)) {
            mounts.mount("--ro-bind", path.string(), path);
        }
    }
    for (const char* name : kSystemState) {
        if (isFolder(name)) mounts.mount("--ro-bind", name, name);
    }
}

// /etc/resolv.conf is often a link into /run (a local resolver's stub file);
// the folder it points into is shown so that names still resolve.
void addNameResolution(SandboxMounts& mounts) {
    const fs::path resolv("/etc/resolv.conf");
    if (!isLink(resolv)) return;
    std::error_code error;
    const fs::path target = fs::canonical(resolv, error);
    if (error) return;
    const fs::path folder = target.parent_path();
    for (const char* name : kSystemFolders) {
        const fs::path system(name);
        if (folder == system || folder.string().starts_with(system.string() + "/")) return;
    }
    mounts.mount("--ro-bind", folder.string(), folder);
}

// Where a file really lies: its links followed; none when it does not exist.
std::optional<fs::path> realLocation(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error) return std::nullopt;
    return real;
}

std::string hostSearchPath() {
    const char* path = std::getenv("PATH");
    return path ? path : "/usr/bin:/bin";
}

std::atomic<bool> confinedAny{false};

std::mutex limitsLock;
std::optional<SandboxCgroup::Limits> chosenLimits;

std::string firstLine(const std::string& text) {
    const std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? std::string("no message") : line;
}

}  // namespace

TeammateSandbox::TeammateSandbox(std::optional<std::string> searchPath, std::optional<fs::path> execProgram)
    : searchPath_(std::move(searchPath)), execProgram_(std::move(execProgram)) {}

SandboxCgroup::Limits TeammateSandbox::defaultLimits() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
    return {.pids = kDefaultPidsMax, .memoryBytes = memory / 2};
}

void TeammateSandbox::setLimits(const SandboxCgroup::Limits& limits) {
    std::lock_guard guard(limitsLock);
    chosenLimits = limits;
}

SandboxCgroup::Limits TeammateSandbox::limits() {
    std::lock_guard guard(limitsLock);
    return chosenLimits.value_or(defaultLimits());
}

TeammateSandbox& TeammateSandbox::shared() {
    static TeammateSandbox sandbox;
    return sandbox;
}

std::vector<std::string> TeammateSandbox::options(const TeammateConfinement& confinement,
                                                  const fs::path& workingDirectory, Streams streams,
                                                  const fs::path& execProgram,
                                                  const std::optional<TeammateAccount>& account) {
    std::vector<std::string> options = isolationFor(account.has_value());
    // Without a terminal the process leads a session of its own, so it can
    // neither read nor push input into a terminal the host was started from.
    // bwrap dies with its parent, the relay: a single-threaded process of its
    // own, so a shell on a terminal outlives the connection thread that
    // started it (parked shells) and ends with the relay (the terminal's
    // hang-up, the host's ending of its process group).
    if (streams == Streams::pipes) add(options, {"--new-session"});
    add(options, {"--die-with-parent"});
    SandboxMounts mounts(options, account.has_value());
    addSystem(mounts);
    addNameResolution(mounts);
    add(options, {"--proc", "/proc", "--dev", "/dev"});
    const fs::path tenantTmp = confinement.tenantRoot / "tmp";
    mounts.mountTenantTemporary(tenantTmp.string(), "/tmp");
    mounts.mountTenantTemporary(tenantTmp.string(), "/var/tmp");
    // The tenant's own folders come after /tmp: a tree kept below /tmp (a
    // test's home) then stays in sight above it.
    mounts.mount("--bind", confinement.tenantRoot.string(), confinement.tenantRoot);
    if (confinement.sharedFolder) {
        mounts.mount("--bind", confinement.sharedFolder->string(), *confinement.sharedFolder);
    }
    for (const auto& folder : confinement.toolFolders) mounts.mount("--ro-bind", folder.string(), folder);
    if (!confinement.homeLink.empty()) {
        // A link below /tmp would be made in the tenant's own tmp, where it
        // outlives the sandbox and bwrap cannot make it again: there the
        // tree is shown at the link's path instead.
        const bool inTenantTmp = within(confinement.homeLink, "/tmp") || within(confinement.homeLink, "/var/tmp");
        mounts.mount(inTenantTmp ? "--bind" : "--symlink", confinement.tenantRoot.string(), confinement.homeLink);
    }
    if (!execProgram.empty()) {
        mounts.mount("--ro-bind", execProgram.string(), SandboxExecCommand::kPathInside);
        add(options, {"--as-pid-1"});
    }
    // The root bwrap builds is a writable tmpfs holding the folders made on
    // the way to the mounts (the owner's home, the application folder):
    // read-only, a write there fails as it would without a sandbox instead
    // of landing in a folder that vanishes with it.
    add(options, {"--remount-ro", "/", "--chdir", workingDirectory.string()});
    return options;
}

fs::path TeammateSandbox::program() {
    const std::string searchPath = searchPath_.value_or(hostSearchPath());
    auto found = ProcessRunner::findExecutable(kProgramName, searchPath);
    if (!found) {
        throw TeammateSandboxError("teammate sandbox unavailable: bubblewrap (bwrap) is not installed or not in PATH");
    }
    {
        std::lock_guard guard(lock_);
        if (proven_.count(*found)) return *found;
    }
    // One empty run shows whether this kernel lets bwrap make its namespaces.
    std::vector<std::string> argv{found->string()};
    const auto& isolation = isolationFor(::geteuid() == 0);
    argv.insert(argv.end(), isolation.begin(), isolation.end());
    add(argv, {"--new-session", "--die-with-parent"});
    SandboxMounts mounts(argv, false);
    addSystem(mounts);
    add(argv, {"--setenv", "PATH", "/usr/bin:/bin", "--", "true"});
    const ProcessRequest request{.argv = argv,
                                 .timeout = std::chrono::seconds(20),
                                 .readAfterExit = std::chrono::seconds(1),
                                 .keptBytesPerStream = 4096};
    ProcessResult result;
    try {
        result = ProcessRunner::shared().run(request);
    } catch (const std::exception& error) {
        throw TeammateSandboxError(std::string("teammate sandbox unavailable: cannot start bwrap: ") + error.what());
    }
    if (result.timedOut) {
        throw TeammateSandboxError("teammate sandbox unavailable: " + ProcessRunner::timeLimitMessage(request));
    }
    if (!result.succeeded()) {
        throw TeammateSandboxError(
            "teammate sandbox unavailable: bwrap cannot create its namespaces (user namespaces may be off): " +
            firstLine(result.standardError));
    }
    std::lock_guard guard(lock_);
    proven_.insert(*found);
    return *found;
}

fs::path TeammateSandbox::execProgram() const {
    if (execProgram_) {
        if (::access(execProgram_->c_str(), X_OK) == 0) return *execProgram_;
        throw TeammateSandboxError(std::string("teammate sandbox unavailable: ") + SandboxExecCommand::kProgramName +
                                   " is missing at " + execProgram_->string());
    }
    std::error_code error;
    const fs::path beside = fs::read_symlink("/proc/self/exe", error).parent_path() / SandboxExecCommand::kProgramName;
    if (!error && ::access(beside.c_str(), X_OK) == 0) return beside;
#ifdef VELTO_SANDBOX_EXEC_BUILT
    if (::access(VELTO_SANDBOX_EXEC_BUILT, X_OK) == 0) return VELTO_SANDBOX_EXEC_BUILT;
#endif
    throw TeammateSandboxError(std::string("teammate sandbox unavailable: ") + SandboxExecCommand::kProgramName +
                               " is not installed beside the host (" + beside.string() + ")");
}

bool TeammateSandbox::scopesAbstractSockets() {
    static const bool available = LandlockScope::available();
    return available;
}

bool TeammateSandbox::hasConfined() { return confinedAny; }

fs::path TeammateSandbox::groupLockFolder() { return AppFolders::applicationFolder() / "Locks"; }

SandboxCgroup::Sweep TeammateSandbox::removeLeftGroups() {
    const std::string locks = groupLockFolder().string();
    if (const auto why = TeammateGroupLock::prepareFolder(locks); !why.empty()) {
        SandboxCgroup::Sweep refused;
        refused.failed.push_back(why);
        return refused;
    }
    return SandboxCgroup::removeEmptyGroups(SandboxCgroup::teammateParents(), locks);
}

std::optional<TeammateAccount> TeammateSandbox::account() {
    try {
        return TeammateAccount::forThisHost();
    } catch (const std::exception& error) {
        throw TeammateSandboxError(std::string("teammate sandbox unavailable: the host runs as root, and ") +
                                   error.what());
    }
}

std::vector<std::string> TeammateSandbox::initOptions(const std::optional<TeammateAccount>& account, bool scope) {
    std::vector<std::string> words;
    if (account) {
        add(words, {SandboxExecCommand::kAccountOption,
                    std::to_string(account->uid) + ":" + std::to_string(account->gid)});
    }
    if (scope) words.push_back(SandboxExecCommand::kScopeOption);
    return words;
}

bool TeammateSandbox::showsSystemProgram(const fs::path& program) {
    const auto real = realLocation(program);
    if (!real) return false;
    for (const char* name : kSystemFolders) {
        if (isLink(name)) continue;  // its target is one of the others
        if (const auto folder = realLocation(name); folder && within(*real, *folder)) return true;
    }
    return false;
}

TeammateSandbox::Environment TeammateSandbox::carried(const Environment& environment) {
    Environment outside{{"PATH", SandboxExecCommand::kOutsidePath}};
    std::size_t index = 0;
    for (const auto& [name, value] : environment) {
        outside[SandboxExecCommand::kVariablePrefix + std::to_string(index++)] = name + "=" + value;
    }
    return outside;
}

TeammateSandbox::ConfinedCommand TeammateSandbox::confine(const TeammateConfinement& confinement,
                                                          const std::vector<std::string>& argv,
                                                          const Environment& environment,
                                                          const fs::path& workingDirectory, Streams streams,
                                                          const std::string& argv0) {
    if (confinement.tenantRoot.empty() || !confinement.tenantRoot.is_absolute()) {
        throw TeammateSandboxError("teammate sandbox unavailable: no tenant folder");
    }
    const std::string bubblewrap = program().string();
    const fs::path exec = execProgram();
    const auto runAs = account();
    if (runAs) TeammateFolderAccess::lend(confinement, *runAs);
    std::vector<std::string> confined{exec.string(), SandboxExecCommand::kRelay};
    if (!confinement.teammate.empty()) {
        const auto limited = limits();
        // The relay places itself under the limits too, and refuses where it
        // cannot; asked here first, a host that can never place them says
        // why before anything starts.
        if (auto refusal = SandboxCgroup::prepare(confinement.teammate, limited)) {
            throw TeammateSandboxError("teammate sandbox unavailable: " + *refusal);
        }
        const std::string locks = groupLockFolder().string();
        if (const auto why = TeammateGroupLock::prepareFolder(locks); !why.empty()) {
            throw TeammateSandboxError("teammate sandbox unavailable: " + why);
        }
        add(confined, {SandboxExecCommand::kTeammateOption, confinement.teammate, SandboxExecCommand::kLimitsOption,
                       limited.text(), SandboxExecCommand::kLocksOption, locks});
    }
    confined.push_back(bubblewrap);
    const auto words = options(confinement, workingDirectory, streams, exec, runAs);
    confined.insert(confined.end(), words.begin(), words.end());
    add(confined, {"--", SandboxExecCommand::kPathInside, SandboxExecCommand::kInit});
    const auto init = initOptions(runAs, scopesAbstractSockets());
    confined.insert(confined.end(), init.begin(), init.end());
    if (!argv0.empty()) add(confined, {SandboxExecCommand::kArgv0Option, argv0});
    confined.push_back("--");
    confined.insert(confined.end(), argv.begin(), argv.end());
    confinedAny = true;
    return {std::move(confined), carried(environment)};
}

}  // namespace velto
