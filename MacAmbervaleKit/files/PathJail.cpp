#include "MacAmbervaleKit/files/PathJail.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <deque>

#include "platform/AppFolders.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::PathJail {
namespace {

// Enough for any honest chain of links; the kernel stops at the same number.
constexpr int kMaximumLinksFollowed = 40;

std::optional<std::string> linkTarget(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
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

// Follows `pending` from the already resolved `resolved`, as the kernel
// walks a path: a link is replaced by its target where it is met, and ".."
// climbs out of what was reached so far.
std::filesystem::path resolvingComponents(std::vector<std::string> resolved, std::deque<std::string> pending) {
    int linksFollowed = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".") continue;
        if (component == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        std::string next = joined(resolved);
        next += (next == "/" ? "" : "/") + component;
        struct stat info {};
        if (lstat(next.c_str(), &info) != 0) {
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
            continue;
        }
        auto target = linkTarget(next);
        if (!target || ++linksFollowed > kMaximumLinksFollowed) {
            pending.push_front(component);
            return withRemainder(resolved, pending);
        }
        if (target->starts_with("/")) resolved.clear();
        auto targetComponents = pathComponentsOf(*target);
        pending.insert(pending.begin(), targetComponents.begin(), targetComponents.end());
    }
    return joined(resolved);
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
    std::filesystem::path resolved = resolvingLinks(candidate);
    std::vector<std::filesystem::path> rootPaths = allowedRoots(roots);
    if (containingRoot(resolved, rootPaths)) return resolved;
    std::vector<std::string> rootTexts;
    for (const auto& root : rootPaths) rootTexts.push_back(root.string());
    throw PathJailError(virtualPath, resolved.string(), rootTexts);
}

std::filesystem::path resolvingLinks(const std::filesystem::path& path) {
    std::filesystem::path start = standardize(path);
    if (!start.is_absolute()) return start;
    return resolvingComponents({}, pathComponentsOf(start.native()));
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
