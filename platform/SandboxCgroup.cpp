#include "platform/SandboxCgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/TeammateGroupLock.hpp"

namespace velto {
namespace {

constexpr std::size_t kLongestName = 255;
constexpr const char* kHexDigits = "0123456789abcdef";

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    return -1;
}

// Mount points in mountinfo escape blanks, tabs, line feeds and backslashes
// as a backslash and three octal digits.
std::string unescapedMountPoint(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const std::string octal = text[at] == '\\' ? text.substr(at + 1, 3) : std::string();
        if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string::npos) {
            out.push_back(static_cast<char>(std::stoi(octal, nullptr, 8)));
            at += 3;
            continue;
        }
        out.push_back(text[at]);
    }
    return out;
}

// The first mount point of a file system of `type` ("cgroup2", "cgroup")
// whose line `wanted` accepts; empty when there is none.
template <class Wanted>
std::string findMountPoint(std::string_view type, Wanted&& wanted) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    const std::string typeField = std::string(type) + " ";
    while (std::getline(mounts, line)) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, typeField.size(), typeField) != 0) continue;
        if (!wanted(line)) continue;
        // id parent major:minor root mount-point ...
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
        if (at == std::string::npos) continue;
        const auto end = line.find(' ', at + 1);
        return unescapedMountPoint(line.substr(at + 1, end - at - 1));
    }
    return {};
}

// Where the cgroup v2 file system is mounted; empty when it is not.
std::string findUnifiedMountPoint() {
    return findMountPoint("cgroup2", [](const std::string&) { return true; });
}

// Read once: the host asks for every connection from this computer, and a
// cgroup file system is mounted before anything starts.
const std::string& unifiedMountPoint() {
    static const std::string mount = findUnifiedMountPoint();
    return mount;
}

// The group's path below the mount point ("0::<path>").
std::string groupPath(pid_t pid) {
    std::ifstream groups(pid == 0 ? std::string("/proc/self/cgroup") : "/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return {};
}

// False with errno set when the file cannot be opened or takes less.
bool writeText(const std::string& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int failure = written < 0 ? errno : EIO;
    ::close(fd);
    if (written == static_cast<ssize_t>(text.size())) return true;
    errno = failure;
    return false;
}

bool writeProcess(const std::string& folder) { return writeText(folder + "/cgroup.procs", std::to_string(::getpid())); }

std::string parentOf(const std::string& folder) { return folder.substr(0, folder.rfind('/')); }

bool hasWord(const std::string& list, std::string_view word) {
    std::size_t at = 0;
    while (at <= list.size()) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        if (std::string_view(list).substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

// Where a cgroup v1 hierarchy of `controller` is mounted; empty when none is.
std::string legacyMountPoint(std::string_view controller) {
    return findMountPoint("cgroup", [controller](const std::string& line) {
        // "... - cgroup <source> <super options>"
        const auto options = line.rfind(' ');
        return options != std::string::npos && hasWord(line.substr(options + 1), controller);
    });
}

// The calling process's group in the v1 hierarchy of `controller`
// ("<n>:<controllers>:<path>").
std::string legacyGroupPath(std::string_view controller) {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        if (hasWord(line.substr(first + 1, second - first - 1), controller)) return line.substr(second + 1);
    }
    return {};
}

// What failed, where, and the system's word for it, from errno.
std::string stepFailure(const std::string& what, const std::string& where) {
    return what + " " + where + ": " + std::strerror(errno);
}

// One write a group needs: `text` into `file`.
struct GroupSetting {
    std::string file;
    std::string text;
};

// Makes `folder` (an existing one is kept), applies `settings` in order, and
// moves the calling process in. The caller holds the teammate's lock.
// Answers why a step failed, or empty; a group this call made is removed
// again when a later step fails.
std::string enterGroupOnce(const std::string& folder, const std::vector<GroupSetting>& settings) {
    const bool made = ::mkdir(folder.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return stepFailure("cannot make", folder);
    std::string failure;
    for (const auto& setting : settings) {
        if (!writeText(setting.file, setting.text)) {
            failure = stepFailure("cannot write " + setting.text + " to", setting.file);
            break;
        }
    }
    if (failure.empty() && !writeProcess(folder)) failure = stepFailure("cannot move the relay into", folder);
    const int error = errno;
    if (!failure.empty() && made) ::rmdir(folder.c_str());
    errno = error;
    return failure;
}

// The group went between two steps: its file is gone (ENOENT), or was
// opened just before the group went (ENODEV).
bool groupWent(int error) { return error == ENOENT || error == ENODEV; }

// How a teammate's groups live and die, so that no start is refused, and
// none runs outside its group, because a sibling sandbox of the same
// teammate starts or ends meanwhile:
// - only a relay holding the teammate's lock makes a group, limits it and
//   moves itself in, all in one hold;
// - any relay leaving removes the group when it finds it empty, without the
//   lock (rmdir(2) removes only an empty group, and one a relay is in is
//   never empty);
// - so a relay that finds the group gone at any step (a leaving sibling
//   removed it while it was still empty) makes it again and starts over:
//   nobody else makes it meanwhile, so the group it joins is the one it
//   made or found and limited in this hold.
// Each start over needs a removal of an empty group, and each leaving relay
// removes at most once; the bound only ends a loop against a remover that
// never stops.
constexpr int kEntryAttempts = 100;

std::string enterGroup(const std::string& folder, const std::vector<GroupSetting>& settings) {
    std::string failure;
    for (int attempt = 0; attempt < kEntryAttempts; ++attempt) {
        failure = enterGroupOnce(folder, settings);
        if (failure.empty() || !groupWent(errno)) break;
    }
    return failure;
}

// Whether this process may write `file` (access(2) reports a read-only
// mount as EROFS, as a write would).
bool mayWrite(const std::string& file) { return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0; }

// The steps of enterGroup looked at without taking them: the host's own
// check makes no group that nobody joins, and waits on nothing. `error`:
// the system's word for the step that failed.
std::string checkGroupAs(const std::string& folder, const std::vector<GroupSetting>& settings, bool exists,
                         int& error) {
    const auto failed = [&error](const std::string& what, const std::string& where) {
        error = errno;
        return stepFailure(what, where);
    };
    if (!exists && !mayWrite(parentOf(folder))) return failed("cannot make", folder);
    for (const auto& setting : settings) {
        // A file of a group still to be made is the kernel's, writable once it is there.
        if (!exists && setting.file.starts_with(folder + "/")) continue;
        if (!mayWrite(setting.file)) return failed("cannot write " + setting.text + " to", setting.file);
    }
    const std::string procs = (exists ? folder : parentOf(folder)) + "/cgroup.procs";
    if (!mayWrite(procs)) return failed("cannot move the relay into", folder);
    return {};
}

// The check takes no lock, so the teammate's group may go at any moment
// (its last relay removes it as it leaves): a group found whose files are
// then missing is judged as one still to be made, which a relay makes.
std::string checkGroup(const std::string& folder, const std::vector<GroupSetting>& settings) {
    int error = 0;
    if (::access(folder.c_str(), F_OK) == 0) {
        std::string failure = checkGroupAs(folder, settings, true, error);
        if (failure.empty() || !groupWent(error)) return failure;
    }
    return checkGroupAs(folder, settings, false, error);
}

// Moves the calling process back into `home` and removes `folder` unless
// another process is still in it. Answers what failed, or empty: a group
// that is busy (another sandbox of the teammate runs in it) or gone is no
// failure.
std::string leaveGroup(const std::string& folder, const std::string& home) {
    if (!writeProcess(home)) return stepFailure("cannot move the relay back into", home);
    if (::rmdir(folder.c_str()) != 0 && errno != EBUSY && errno != ENOENT) return stepFailure("cannot remove", folder);
    return {};
}

// The v1 groups and the v2 group of a placement, each with where leaving
// it puts the process back.
std::vector<std::pair<std::string, std::string>> groupsAndHomes(const SandboxCgroup::Placement& placement) {
    std::vector<std::pair<std::string, std::string>> groups;
    for (const auto& folder : placement.limited) groups.emplace_back(folder, parentOf(folder));
    if (!placement.group.empty()) groups.emplace_back(placement.group, placement.home);
    return groups;
}

// Leaves every group of a placement, the v1 ones first; answers the
// failures, one per line.
std::string leaveAll(const SandboxCgroup::Placement& placement) {
    std::string failures;
    for (const auto& [folder, home] : groupsAndHomes(placement)) {
        const std::string failure = leaveGroup(folder, home);
        if (!failure.empty()) failures += (failures.empty() ? "" : "\n") + failure;
    }
    return failures;
}

// One kind of limit: its value, its controller, and its file in a v2 group
// and in a v1 one.
struct LimitKind {
    std::uint64_t SandboxCgroup::Limits::*value;
    const char* controller;
    const char* unifiedFile;
    const char* legacyFile;
};

constexpr LimitKind kLimitKinds[] = {
    {&SandboxCgroup::Limits::pids, "pids", "pids.max", "pids.max"},
    {&SandboxCgroup::Limits::memoryBytes, "memory", "memory.max", "memory.limit_in_bytes"}};

std::string firstLineOfFile(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool listsWord(const std::string& list, std::string_view word) {
    std::istringstream words(list);
    std::string each;
    while (words >> each) {
        if (each == word) return true;
    }
    return false;
}

// Places or checks one teammate's sandbox: the v2 group first (with the
// limits its parent can hand down), then a v1 group for each limit left.
class GroupPlacer {
public:
    // join: make, limit and join the groups (the caller holds the
    // teammate's lock); otherwise only look whether each step could be taken.
    GroupPlacer(std::string_view teammate, const SandboxCgroup::Limits& limits, bool join)
        : name_(SandboxCgroup::folderName(teammate)), limits_(limits), join_(join) {}

    SandboxCgroup::Placement run() {
        const bool limited = limits_.pids != 0 || limits_.memoryBytes != 0;
        if (name_.empty()) {
            if (limited) placement_.refusal = "the teammate's id is too long to name its limits' control groups";
            return placement_;
        }
        std::vector<const LimitKind*> left = enterUnified();
        for (const LimitKind* kind : left) {
            if (!placement_.refusal.empty()) break;
            enterLegacy(*kind);
        }
        if (!placement_.refusal.empty()) {
            placement_.refusal = "the teammate's limits cannot be put on its sandbox: " + placement_.refusal;
            leaveAll(placement_);
            placement_.group.clear();
            placement_.limited.clear();
        }
        return placement_;
    }

private:
    // Joins the v2 group with the limits its parent has controllers for;
    // answers the kinds asked for that it cannot carry.
    std::vector<const LimitKind*> enterUnified() {
        const std::string own = SandboxCgroup::teammatesParent();
        const std::string home = SandboxCgroup::folderOf();
        std::vector<const LimitKind*> left;
        std::vector<GroupSetting> settings;
        const std::string available = own.empty() ? std::string() : firstLineOfFile(own + "/cgroup.controllers");
        const std::string folder = own + "/" + name_;
        for (const LimitKind& kind : kLimitKinds) {
            const std::uint64_t value = limits_.*kind.value;
            if (value == 0) continue;
            if (!listsWord(available, kind.controller)) {
                left.push_back(&kind);
                continue;
            }
            settings.push_back({own + "/cgroup.subtree_control", std::string("+") + kind.controller});
            settings.push_back({folder + "/" + kind.unifiedFile, std::to_string(value)});
        }
        if (own.empty()) return left;
        const std::string refused = step(folder, settings);
        if (refused.empty()) {
            if (join_) {
                placement_.group = folder;
                placement_.home = home;
            }
        } else if (!settings.empty()) {
            // A limit rides on this group: without it, no sandbox.
            placement_.refusal = refused;
        }
        return left;
    }

    void enterLegacy(const LimitKind& kind) {
        const std::string mount = legacyMountPoint(kind.controller);
        const std::string path = legacyGroupPath(kind.controller);
        if (mount.empty() || path.empty() || path[0] != '/') {
            placement_.refusal = std::string("the ") + kind.controller +
                                 " controller is neither handed down in cgroup v2 nor a cgroup v1 hierarchy here";
            return;
        }
        const std::string folder = (path == "/" ? mount : mount + path) + "/" + name_;
        const std::string refused =
            step(folder, {{folder + "/" + kind.legacyFile, std::to_string(limits_.*kind.value)}});
        if (!refused.empty()) {
            placement_.refusal = refused;
        } else if (join_) {
            placement_.limited.push_back(folder);
        }
    }

    std::string step(const std::string& folder, const std::vector<GroupSetting>& settings) const {
        return join_ ? enterGroup(folder, settings) : checkGroup(folder, settings);
    }

    std::string name_;
    SandboxCgroup::Limits limits_;
    bool join_;
    SandboxCgroup::Placement placement_;
};

}  // namespace

const std::string& SandboxCgroup::mountPoint() { return unifiedMountPoint(); }

std::string SandboxCgroup::folderName(std::string_view teammate) {
    if (teammate.empty() || kPrefix.size() + 2 * teammate.size() > kLongestName) return {};
    std::string name(kPrefix);
    for (const char byte : teammate) {
        const auto value = static_cast<unsigned char>(byte);
        name.push_back(kHexDigits[value >> 4]);
        name.push_back(kHexDigits[value & 0xf]);
    }
    return name;
}

std::optional<std::string> SandboxCgroup::teammateOf(std::string_view folderName) {
    if (!folderName.starts_with(kPrefix)) return std::nullopt;
    const std::string_view hex = folderName.substr(kPrefix.size());
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::string teammate;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        const int high = hexValue(hex[at]);
        const int low = hexValue(hex[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        teammate.push_back(static_cast<char>(high * 16 + low));
    }
    return teammate;
}

std::string SandboxCgroup::folderOf(pid_t pid) {
    const std::string mount = unifiedMountPoint();
    const std::string path = groupPath(pid);
    if (mount.empty() || path.empty() || path[0] != '/') return {};
    return path == "/" ? mount : mount + path;
}

std::string SandboxCgroup::teammatesParent(pid_t pid) {
    const std::string own = folderOf(pid);
    const bool inLeaf = own.size() > kHostLeaf.size() && own.ends_with(kHostLeaf) &&
                        own[own.size() - kHostLeaf.size() - 1] == '/';
    return inLeaf ? parentOf(own) : own;
}

std::string SandboxCgroup::Limits::text() const { return std::to_string(pids) + ":" + std::to_string(memoryBytes); }

std::optional<SandboxCgroup::Limits> SandboxCgroup::Limits::parse(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Limits limits;
    const auto number = [](std::string_view digits, std::uint64_t& value) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
    };
    if (!number(text.substr(0, colon), limits.pids) || !number(text.substr(colon + 1), limits.memoryBytes)) {
        return std::nullopt;
    }
    return limits;
}

SandboxCgroup::Placement SandboxCgroup::place(std::string_view teammate, const Limits& limits,
                                              const std::string& lockFolder, int interrupt) {
    const std::string name = folderName(teammate);
    if (name.empty()) return GroupPlacer(teammate, limits, true).run();
    Placement refused;
    if (lockFolder.empty()) {
        refused.refusal = "no folder for the teammate's group lock was given";
        return refused;
    }
    const TeammateGroupLock lock(lockFolder, name, interrupt);
    if (!lock.held()) {
        refused.refusal = lock.refusal();
        return refused;
    }
    return GroupPlacer(teammate, limits, true).run();
}

std::optional<std::string> SandboxCgroup::prepare(std::string_view teammate, const Limits& limits) {
    auto placement = GroupPlacer(teammate, limits, false).run();
    if (placement.refusal.empty()) return std::nullopt;
    return std::move(placement.refusal);
}

std::string SandboxCgroup::leave(const Placement& placement) { return leaveAll(placement); }

std::vector<std::string> SandboxCgroup::teammateParents() {
    std::vector<std::string> parents;
    if (const std::string own = teammatesParent(); !own.empty()) parents.push_back(own);
    for (const LimitKind& kind : kLimitKinds) {
        const std::string mount = legacyMountPoint(kind.controller);
        const std::string path = legacyGroupPath(kind.controller);
        if (mount.empty() || path.empty() || path[0] != '/') continue;
        const std::string folder = path == "/" ? mount : mount + path;
        if (std::find(parents.begin(), parents.end(), folder) == parents.end()) parents.push_back(folder);
    }
    return parents;
}

SandboxCgroup::Sweep SandboxCgroup::removeEmptyGroups(const std::vector<std::string>& parents,
                                                      const std::string& lockFolder) {
    Sweep sweep;
    for (const auto& parent : parents) {
        for (const auto& [id, teammate] : groupsIn(parent)) {
            const std::string name = folderName(teammate);
            const std::string folder = parent + "/" + name;
            // Groups are seen machine-wide, locks per host: one whose lock
            // this host never took is another host's (beside it in a shared
            // group), however empty it is now.
            if (!TeammateGroupLock::wasTaken(lockFolder, name)) continue;
            // Tried once: a relay holding the lock is joining the group,
            // which is then in use, and the host waits on no relay.
            const TeammateGroupLock lock(lockFolder, name, -1, std::chrono::milliseconds(0));
            if (lock.heldElsewhere()) {
                sweep.busy.push_back(folder);
            } else if (!lock.held()) {
                sweep.failed.push_back(folder + ": " + lock.refusal());
            } else if (::rmdir(folder.c_str()) == 0) {
                sweep.removed.push_back(folder);
            } else if (errno == EBUSY) {
                sweep.busy.push_back(folder);
            } else if (errno != ENOENT) {
                sweep.failed.push_back(stepFailure("cannot remove", folder));
            }
        }
    }
    return sweep;
}

bool SandboxCgroup::writeGroupFile(const std::string& file, const std::string& text) { return writeText(file, text); }

std::vector<pid_t> SandboxCgroup::processesIn(const std::string& folder) {
    std::vector<pid_t> pids;
    std::ifstream listed(folder + "/cgroup.procs");
    pid_t pid;
    while (listed >> pid) pids.push_back(pid);
    return pids;
}

std::map<std::uint64_t, std::string> SandboxCgroup::groupsIn(const std::string& folder) {
    std::map<std::uint64_t, std::string> groups;
    DIR* listing = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!listing) return groups;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        auto teammate = teammateOf(name);
        struct stat info{};
        if (!teammate || ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode)) {
            continue;
        }
        groups.emplace(info.st_ino, std::move(*teammate));
    }
    ::closedir(listing);
    return groups;
}

}  // namespace velto
