#include "platform/SandboxCgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <vector>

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

bool writeText(const std::string& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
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

// The v2 group's own limits, once its parent hands the controllers down
// (which a parent holding processes of its own may refuse).
void limitUnified(const std::string& joined, const SandboxCgroup::Limits& limits) {
    if (joined.empty()) return;
    const std::string parent = parentOf(joined);
    if (limits.pids) {
        writeText(parent + "/cgroup.subtree_control", "+pids");
        writeText(joined + "/pids.max", std::to_string(limits.pids));
    }
    if (limits.memoryBytes) {
        writeText(parent + "/cgroup.subtree_control", "+memory");
        writeText(joined + "/memory.max", std::to_string(limits.memoryBytes));
    }
}

// A group of the teammate's in a v1 hierarchy, beside the calling process's
// own, limited by `file` and joined; empty when any step fails.
std::string joinLegacy(std::string_view controller, const std::string& name, const char* file, std::uint64_t value) {
    const std::string mount = legacyMountPoint(controller);
    const std::string path = legacyGroupPath(controller);
    if (mount.empty() || path.empty() || path[0] != '/' || name.empty()) return {};
    const std::string folder = (path == "/" ? mount : mount + path) + "/" + name;
    // Another relay of the same teammate may remove an empty group between
    // our making it and our joining it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return {};
        if (!writeText(folder + "/" + file, std::to_string(value))) {
            if (errno == ENOENT) continue;
            return {};
        }
        if (writeProcess(folder)) return folder;
        if (errno != ENOENT) return {};
    }
    return {};
}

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

std::string SandboxCgroup::join(std::string_view teammate) {
    const std::string name = folderName(teammate);
    const std::string own = folderOf();
    if (name.empty() || own.empty()) return {};
    const std::string folder = own + "/" + name;
    // Another relay of the same teammate may remove an empty group between
    // our making it and our joining it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return {};
        if (writeProcess(folder)) return folder;
        if (errno != ENOENT) return {};
    }
    return {};
}

void SandboxCgroup::leave(const std::string& joined) {
    if (joined.empty() || !writeProcess(parentOf(joined))) return;
    // Busy while another sandbox of the teammate runs: it stays for that one.
    ::rmdir(joined.c_str());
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

std::vector<std::string> SandboxCgroup::limit(const std::string& joined, std::string_view teammate,
                                              const Limits& limits) {
    limitUnified(joined, limits);
    const std::string name = folderName(teammate);
    std::vector<std::string> legacy;
    const std::pair<const char*, std::pair<const char*, std::uint64_t>> kinds[] = {
        {"pids", {"pids.max", limits.pids}}, {"memory", {"memory.limit_in_bytes", limits.memoryBytes}}};
    for (const auto& [controller, setting] : kinds) {
        if (setting.second == 0) continue;
        std::string folder = joinLegacy(controller, name, setting.first, setting.second);
        if (!folder.empty()) legacy.push_back(std::move(folder));
    }
    return legacy;
}

void SandboxCgroup::leaveLimited(const std::vector<std::string>& joined) {
    for (const auto& folder : joined) leave(folder);
}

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
