#include "MacAmbervaleKit/files/PathJail.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include "platform/AppFolders.hpp"
#include "platform/UniqueFd.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::PathJail {
namespace {

// Enough for any honest chain of links; the kernel stops at the same number.
constexpr int kMaximumLinksFollowed = 40;

// The text of the link that `link` (opened with O_PATH | O_NOFOLLOW) is.
std::optional<std::string> linkTarget(int link) {
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(link, "", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

std::filesystem::path withRemainder(const std::vector<std::string>& resolved,
                                    const std::deque<std::string>& pending) {
    std::string text = joined(resolved);
    for (const auto& component : pending) text += "/" + component;
    return standardize(text);
}

// Lexical cleaning of components that follow an already resolved prefix;
// leading ".." components are kept, they climb out of that prefix.
std::deque<std::string> cleanedRelative(const std::deque<std::string>& components) {
    std::deque<std::string> kept;
    for (const auto& component : components) {
        if (component == "." || component.empty()) continue;
        if (component == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else {
            kept.push_back(component);
        }
    }
    return kept;
}

std::optional<std::filesystem::path> homeOfAccount(const std::string& name) {
    if (name.empty()) return AppFolders::homeFolder();
    const passwd* entry = getpwnam(name.c_str());
    if (!entry || !entry->pw_dir) return std::nullopt;
    return std::filesystem::path(entry->pw_dir);
}

int openedPath(int folder, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(folder, name, flags | O_PATH | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder a walk has reached, named by its path from "/" (a path taken
// from "/" follows what links the kernel meets on it, as lstat of a longer
// path would).
UniqueFd openedFolder(const std::vector<std::string>& resolved) {
    return UniqueFd(openedPath(AT_FDCWD, joined(resolved).c_str(), 0));
}

// Follows `pending` from the already resolved `resolved`, as the kernel
// walks a path: a link is replaced by its target where it is met, and ".."
// climbs out of what was reached so far. Each step looks one name up in the
// folder reached before it, held open: a walk of n names costs n short
// lookups, where naming every prefix from "/" cost the square of n.
std::filesystem::path resolvingComponents(std::vector<std::string> resolved, std::deque<std::string> pending) {
    int linksFollowed = 0;
    UniqueFd folder = openedFolder(resolved);
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".") continue;
        if (component == "..") {
            if (!resolved.empty()) resolved.pop_back();
            folder = openedFolder(resolved);
            continue;
        }
        UniqueFd entry(folder ? openedPath(folder.get(), component.c_str(), O_NOFOLLOW) : -1);
        struct stat info {};
        if (!entry || ::fstat(entry.get(), &info) != 0) {
            // A missing component may still be climbed out of by a ".." that
            // came from a link target; what follows that ".." exists again and
            // needs its links resolved too.
            pending.push_front(component);
            auto rest = cleanedRelative(pending);
            if (!rest.empty() && rest.front() == component) return withRemainder(resolved, rest);
            pending = std::move(rest);
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            resolved.push_back(std::move(component));
            folder = std::move(entry);
            continue;
        }
        auto target = linkTarget(entry.get());
        if (!target || ++linksFollowed > kMaximumLinksFollowed) {
            pending.push_front(component);
            return withRemainder(resolved, pending);
        }
        if (target->starts_with("/")) {
            resolved.clear();
            folder = openedFolder(resolved);
        }
        auto targetComponents = pathComponentsOf(*target);
        pending.insert(pending.begin(), targetComponents.begin(), targetComponents.end());
    }
    return joined(resolved);
}

// A path on which no link lies is its own resolution. The kernel walks the
// folders above the last name once, refusing any link (magic ones of /proc
// included), and the last name is looked at in the folder it reached; only
// a path where that finds a link, or cannot decide, is walked name by name.
bool hasNoLinks(const std::filesystem::path& path) {
    if (path.native() == "/") return true;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string parent = path.parent_path().native();
    long fd = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fd = ::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    if (fd < 0) return false;
    UniqueFd folder(static_cast<int>(fd));
    // A missing last name is kept as written, as the walk keeps it.
    struct stat info {};
    return ::fstatat(folder.get(), path.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
           !S_ISLNK(info.st_mode);
}

}  // namespace

std::filesystem::path defaultProjectsRoot() { return standardize(AppFolders::homeFolder() / "Projects"); }

std::string expandTilde(const std::string& text) {
    if (text.empty() || text[0] != '~') return text;
    std::size_t slash = text.find('/');
    std::string account = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    auto home = homeOfAccount(account);
    if (!home) return text;
    if (slash == std::string::npos) return home->string();
    std::string rest = text.substr(slash + 1);
    return rest.empty() ? home->string() : (*home / rest).string();
}

bool isPathLike(std::string_view text) {
    std::string trimmed = UnicodeText::trimmed(text);
    return trimmed == "~" || trimmed.starts_with("/") || trimmed.starts_with("~/");
}

std::filesystem::path resolveInJail(const std::string& text, const PathJailRoots& roots) {
    std::string cleaned = UnicodeText::trimmed(expandTilde(text));
    std::filesystem::path candidate;
    if (isTemporaryPath(cleaned)) {
        candidate = standardize(roots.temporaryRoot.string() + "/" + temporaryRemainder(cleaned));
    } else if (cleaned.starts_with("/")) {
        candidate = standardize(cleaned);
    } else {
        candidate = standardize(roots.projectsRoot.string() + "/" + cleaned);
    }
    return checkInside(candidate, roots, text);
}

std::optional<std::filesystem::path> resolvePathArgument(const std::string& argument, const PathJailRoots& roots) {
    std::string trimmed = UnicodeText::trimmed(argument);
    if (trimmed.empty()) return std::nullopt;
    std::size_t equals = trimmed.find('=');
    std::string value = equals == std::string::npos ? trimmed : trimmed.substr(equals + 1);
    if (!isPathLike(value)) return std::nullopt;
    return resolveInJail(value, roots);
}

std::vector<std::filesystem::path> allowedRoots(const PathJailRoots& roots) {
    std::vector<std::filesystem::path> resolved;
    for (const auto& root : roots.allowedRoots()) resolved.push_back(resolvingLinks(root));
    return resolved;
}

std::filesystem::path checkInside(const std::filesystem::path& candidate, const PathJailRoots& roots,
                                  const std::string& virtualPath) {
    std::vector<std::filesystem::path> rootPaths = allowedRoots(roots);
    std::filesystem::path resolved = resolvingLinksBelow(candidate, roots.allowedRoots(), rootPaths);
    if (containingRoot(resolved, rootPaths)) return resolved;
    std::vector<std::string> rootTexts;
    for (const auto& root : rootPaths) rootTexts.push_back(root.string());
    throw PathJailError(virtualPath, resolved.string(), rootTexts);
}

std::filesystem::path resolvingLinks(const std::filesystem::path& path) {
    std::filesystem::path start = standardize(path);
    if (!start.is_absolute() || hasNoLinks(start)) return start;
    return resolvingComponents({}, pathComponentsOf(start.native()));
}

std::filesystem::path resolvingLinksBelow(const std::filesystem::path& path,
                                          const std::vector<std::filesystem::path>& lexicalRoots,
                                          const std::vector<std::filesystem::path>& resolvedRoots) {
    std::filesystem::path start = standardize(path);
    auto index = containingRoot(start, lexicalRoots);
    if (!index || *index >= resolvedRoots.size()) return resolvingLinks(start);
    const std::string& rootText = lexicalRoots[*index].native();
    std::string below = rootText == "/" ? start.native().substr(1)
                                        : start.native().substr(std::min(start.native().size(), rootText.size() + 1));
    // Walking the root's own names leads where its resolution says.
    std::filesystem::path rebased = standardize(resolvedRoots[*index].native() + "/" + below);
    if (hasNoLinks(rebased)) return rebased;
    auto rootComponents = pathComponentsOf(resolvedRoots[*index].native());
    return resolvingComponents({rootComponents.begin(), rootComponents.end()}, pathComponentsOf(below));
}

std::filesystem::path resolvingLinksFrom(const std::filesystem::path& folder, std::string_view target) {
    if (target.starts_with("/")) return resolvingComponents({}, pathComponentsOf(target));
    auto start = pathComponentsOf(resolvingLinks(folder).native());
    return resolvingComponents({start.begin(), start.end()}, pathComponentsOf(target));
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& root) {
    const std::string& text = path.native();
    const std::string& rootText = root.native();
    if (rootText == "/") return text.starts_with("/");
    return text == rootText || (text.size() > rootText.size() && text.starts_with(rootText) &&
                                text[rootText.size()] == '/');
}

std::optional<std::size_t> containingRoot(const std::filesystem::path& path,
                                          const std::vector<std::filesystem::path>& roots) {
    std::optional<std::size_t> innermost;
    for (std::size_t index = 0; index < roots.size(); ++index) {
        if (!isInside(path, roots[index])) continue;
        if (!innermost || roots[index].native().size() > roots[*innermost].native().size()) innermost = index;
    }
    return innermost;
}

bool isTemporaryPath(std::string_view text) {
    for (std::string_view prefix : {std::string_view("/tmp"), std::string_view("/private/tmp")}) {
        if (text == prefix) return true;
        if (text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == '/') return true;
    }
    return false;
}

std::string temporaryRemainder(std::string_view text) {
    std::string_view prefix = text.starts_with("/private/tmp") ? "/private/tmp" : "/tmp";
    text.remove_prefix(prefix.size());
    if (text.starts_with("/")) text.remove_prefix(1);
    return std::string(text);
}

}  // namespace velto::PathJail
