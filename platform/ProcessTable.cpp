#include "platform/ProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/UniqueFd.hpp"

namespace velto {
namespace {

std::string procPath(pid_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

std::optional<pid_t> pidNamed(const char* name) {
    if (*name < '0' || *name > '9') return std::nullopt;
    char* end = nullptr;
    const long value = std::strtol(name, &end, 10);
    if (*end != '\0' || value <= 0) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The numeric entries of a /proc folder.
std::vector<pid_t> numberedEntries(const std::string& folder) {
    std::vector<pid_t> found;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return found;
    while (const dirent* entry = ::readdir(listing)) {
        if (auto pid = pidNamed(entry->d_name)) found.push_back(*pid);
    }
    ::closedir(listing);
    return found;
}

std::string contentsOf(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

}  // namespace

std::vector<pid_t> ProcessTable::all() { return numberedEntries("/proc"); }

std::size_t ProcessTable::threadCount(pid_t pid) { return numberedEntries(procPath(pid, "task")).size(); }

std::vector<pid_t> ProcessTable::children(pid_t pid) {
    std::vector<pid_t> found;
    for (const pid_t task : numberedEntries(procPath(pid, "task"))) {
        std::istringstream listed(contentsOf(procPath(pid, "task/") + std::to_string(task) + "/children"));
        pid_t child;
        while (listed >> child) found.push_back(child);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::vector<pid_t> ProcessTable::descendants(pid_t pid) {
    std::vector<pid_t> found = children(pid);
    std::set<pid_t> seen(found.begin(), found.end());
    for (std::size_t at = 0; at < found.size(); ++at) {
        for (const pid_t child : children(found[at])) {
            if (seen.insert(child).second) found.push_back(child);
        }
    }
    return found;
}

std::optional<pid_t> ProcessTable::parentOf(pid_t pid) {
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const std::string stat = contentsOf(procPath(pid, "stat"));
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(nameEnd + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return parent;
}

std::optional<uid_t> ProcessTable::userOf(pid_t pid) {
    struct stat info{};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return std::nullopt;
    return info.st_uid;
}

ProcessTable::Holding ProcessTable::holdsSocket(pid_t pid, std::uint64_t inode,
                                                std::chrono::steady_clock::time_point deadline) {
    const UniqueFd folder(::open(procPath(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A process that ended holds nothing; one that made itself
    // undumpable (its descriptors then are root's to read) may hold anything.
    if (!folder) return errno == ENOENT || errno == ESRCH ? Holding::notHeld : Holding::unreadable;
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (!listing) return Holding::unreadable;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    Holding holding = Holding::notHeld;
    char target[64];
    // The clock is read every so many descriptors: each read costs about
    // as much as one readlink.
    constexpr int kBetweenClockReads = 256;
    int sinceClockRead = 0;
    while (holding == Holding::notHeld) {
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        if (++sinceClockRead == kBetweenClockReads) {
            sinceClockRead = 0;
            if (std::chrono::steady_clock::now() >= deadline) holding = Holding::unreadable;
        }
        const ssize_t length = ::readlinkat(folder.get(), entry->d_name, target, sizeof target);
        if (length == static_cast<ssize_t>(wanted.size()) && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
            holding = Holding::held;
        }
    }
    ::closedir(listing);
    return holding;
}

std::string ProcessTable::programName(pid_t pid) {
    char target[4096];
    const ssize_t length = ::readlink(procPath(pid, "exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    std::string path(target, static_cast<std::size_t>(length));
    // A program replaced while it runs (a rebuild) still names its file.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path.substr(path.rfind('/') + 1);
}

std::vector<std::string> ProcessTable::commandLine(pid_t pid) {
    const std::string text = contentsOf(procPath(pid, "cmdline"));
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        words.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return words;
}

}  // namespace velto
