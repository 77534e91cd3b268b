#include "MacAmbervaleKit/tools/TenantHostToolsStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "platform/UniqueFd.hpp"
#include "MacAmbervaleKit/isolation/TeamIsolationController.hpp"
#include "platform/AppFolders.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kNodeFamily{"node", "npm", "npx", "corepack"};
constexpr std::array<std::string_view, 44> kHostTools{
    "node",     "npm",       "npx",   "corepack", "yarn",   "pnpm",    "bun",  "deno", "python", "python3", "pip",
    "pip3",     "go",        "gofmt", "rustc",    "cargo",  "rustup",  "ruby", "gem",  "bundle", "php",     "composer",
    "java",     "javac",     "mvn",   "gradle",   "docker", "kubectl", "helm", "make", "cmake",  "ninja",   "pod",
    "fastlane", "terraform", "aws",   "gcloud",   "ffmpeg", "jq",      "wget", "git",  "gh",     "swift",   "swiftc"};
// The signing wrappers of the same folder: never linked, never replaced.
const std::set<std::string, std::less<>> kReserved{"xcodebuild", "codesign", "xcrun", "notarytool"};
constexpr std::array<std::string_view, 6> kHomeToolFolders{".local/bin", ".cursor/bin", ".cargo/bin",
                                                           ".deno/bin",  ".bun/bin",    "go/bin"};

void logIsolation(const std::string& message) { AmbervaleFileLogger::logLine(message, "isolation"); }

// "." and ".." resolved by the text alone, without a trailing "/": links
// stay as they are.
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    std::string text = normal.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

bool somethingAt(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 || ::lstat(path.c_str(), &info) == 0;
}

// Looks through links: a link to an executable file counts.
bool isExecutable(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The bin folders of the version manager's node versions, newest first.
std::vector<fs::path> nodeVersionFolders(const fs::path& home) {
    std::vector<std::string> versions;
    std::error_code error;
    for (fs::directory_iterator it(home / ".nvm" / "versions" / "node", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("v")) versions.push_back(name);
    }
    std::sort(versions.begin(), versions.end(), TenantHostToolsStore::newerVersionName);
    std::vector<fs::path> folders;
    for (const auto& version : versions) folders.push_back(home / ".nvm" / "versions" / "node" / version / "bin");
    return folders;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A digit run at `at` read as a number, leading zeros dropped, so runs
// compare by length and then as text.
std::string_view digitRun(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    std::string_view run = text.substr(start, at - start);
    while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
    return run;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Opens a folder below `parent` (or a path when parent is AT_FDCWD) without
// following a link in its last component.
UniqueFd openFolder(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Makes one link in the bin folder; true when a new link was made.
bool linkTool(int bin, const std::string& name, const std::string& source) {
    struct stat info{};
    if (::fstatat(bin, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            std::string destination(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(bin, name.c_str(), destination.data(), destination.size());
            if (length >= 0 && static_cast<std::size_t>(length) == source.size() &&
                destination.compare(0, source.size(), source) == 0) {
                return false;
            }
            ::unlinkat(bin, name.c_str(), 0);
        } else if (S_ISREG(info.st_mode)) {
            if (kReserved.contains(name)) return false;
            ::unlinkat(bin, name.c_str(), 0);
        } else if ((info.st_mode & S_IFMT) != 0) {
            // A folder or anything else the teammate put there stays.
            return false;
        }
    }
    if (::symlinkat(source.c_str(), bin, name.c_str()) != 0) {
        logIsolation("host_tools link fail " + name + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

TenantHostToolsStore::HostFolders TenantHostToolsStore::HostFolders::current() {
    const char* path = std::getenv("PATH");
    return {AppFolders::homeFolder(), {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}, path ? path : ""};
}

TenantHostToolsStore::TenantHostToolsStore(std::shared_ptr<ITeamIsolation> isolation, Clock& clock,
                                           HostFolders folders)
    : isolation_(std::move(isolation)), clock_(clock), folders_(std::move(folders)) {}

TenantHostToolsStore& TenantHostToolsStore::shared() {
    static TenantHostToolsStore store(TeamIsolationController::sharedPointer());
    return store;
}

void TenantHostToolsStore::attachTo(TeamIsolationController& controller) {
    controller.setHostToolsSync([this](const std::string& userID) { sync(userID); });
    controller.setHostToolPath([this](const std::string& userID, std::map<std::string, std::string>& environment) {
        sessionPATH(userID, environment);
    });
    controller.setHostToolFolders([this] { return sandboxFolders(folders_, AppFolders::applicationFolder()); });
}

namespace {

bool within(const fs::path& path, const fs::path& folder) {
    const std::string text = path.string();
    const std::string prefix = folder.string();
    return text == prefix || text.starts_with(prefix.ends_with('/') ? prefix : prefix + "/");
}

// A node installation (a version manager's version folder): its "bin"
// links into its "lib/node_modules", so the whole folder is needed.
bool isNodeInstallation(const fs::path& folder) {
    std::error_code error;
    return fs::is_directory(folder / "lib" / "node_modules", error);
}

// The folder of the owner's home to show for one tool's place, if any. Only
// a node installation is shown whole: the parent of another tool's "bin"
// (~/.cargo, ~/go) holds the owner's credentials and sources.
std::optional<fs::path> sandboxFolderOf(const fs::path& tool, const fs::path& home, const fs::path& keptAway) {
    const fs::path bin = tool.parent_path();
    if (!within(bin, home) || bin == home) return std::nullopt;
    auto allowed = [&](const fs::path& folder) { return folder != home && !within(keptAway, folder); };
    const fs::path parent = bin.parent_path();
    if (bin.filename() == "bin" && isNodeInstallation(parent) && allowed(parent)) return parent;
    if (allowed(bin)) return bin;
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> TenantHostToolsStore::sandboxFolders(const HostFolders& folders, const fs::path& keptAway) {
    const fs::path home = standardized(folders.home);
    const fs::path realHome = [&] {
        std::error_code error;
        const fs::path resolved = fs::canonical(home, error);
        return error ? home : resolved;
    }();
    const fs::path away = standardized(keptAway);
    std::set<fs::path> chosen;
    for (const auto& [name, place] : chooseTools(folders)) {
        if (auto folder = sandboxFolderOf(place, home, away)) chosen.insert(*folder);
        std::error_code error;
        const fs::path real = fs::canonical(place, error);
        if (error) continue;
        std::error_code ignored;
        const fs::path realAway = fs::weakly_canonical(away, ignored);
        if (auto folder = sandboxFolderOf(real, realHome, realAway)) chosen.insert(*folder);
    }
    return {chosen.begin(), chosen.end()};
}

bool TenantHostToolsStore::isTenantID(const std::string& userID) {
    static constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t group = 0; group < kGroups.size(); ++group) {
        if (group > 0 && (at >= userID.size() || userID[at++] != '-')) return false;
        for (std::size_t n = 0; n < kGroups[group]; ++n, ++at) {
            if (at >= userID.size() || !isHexDigit(userID[at])) return false;
        }
    }
    return at == userID.size();
}

bool TenantHostToolsStore::newerVersionName(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const std::string_view left = digitRun(a, i);
            const std::string_view right = digitRun(b, j);
            if (left.size() != right.size()) return left.size() > right.size();
            if (left != right) return left > right;
            continue;
        }
        if (a[i] != b[j]) return a[i] > b[j];
        ++i;
        ++j;
    }
    return a.size() - i > b.size() - j;
}

std::vector<fs::path> TenantHostToolsStore::toolFolders(const HostFolders& folders) {
    std::vector<fs::path> candidates = nodeVersionFolders(folders.home);
    for (auto folder : kHomeToolFolders) candidates.push_back(folders.home / folder);
    candidates.insert(candidates.end(), folders.systemFolders.begin(), folders.systemFolders.end());
    std::string_view rest = folders.searchPath;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        // A relative entry would name a folder of whatever directory the
        // lookup happens to run in.
        if (entry.starts_with('/')) candidates.emplace_back(std::string(entry));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    std::vector<fs::path> chosen;
    std::set<fs::path> seen;
    for (const auto& candidate : candidates) {
        if (!somethingAt(candidate)) continue;
        fs::path folder = standardized(candidate);
        if (seen.insert(folder).second) chosen.push_back(std::move(folder));
    }
    return chosen;
}

std::map<std::string, std::string> TenantHostToolsStore::chooseTools(const HostFolders& folders) {
    const auto searched = toolFolders(folders);
    std::map<std::string, std::string> chosen;
    const auto nodeFolder = std::find_if(searched.begin(), searched.end(),
                                         [](const fs::path& folder) { return isExecutable(folder / "node"); });
    if (nodeFolder != searched.end()) {
        for (auto name : kNodeFamily) {
            const fs::path tool = *nodeFolder / name;
            if (isExecutable(tool)) chosen.emplace(name, standardized(tool).string());
        }
    }
    for (auto name : kHostTools) {
        if (chosen.contains(std::string(name))) continue;
        for (const auto& folder : searched) {
            if (isExecutable(folder / name)) {
                chosen.emplace(name, standardized(folder / name).string());
                break;
            }
        }
    }
    return chosen;
}

bool TenantHostToolsStore::passesThrottle(const std::string& userID) {
    std::lock_guard guard(lock_);
    const auto now = clock_.now();
    auto found = lastSyncAt_.find(userID);
    if (found != lastSyncAt_.end() && now - found->second < kSyncInterval) return false;
    lastSyncAt_[userID] = now;
    return true;
}

// The tenant root and its "bin" are opened without following links, and
// every entry is handled below the descriptor of "bin", so a link the
// teammate put in place of either never leads the host elsewhere.
std::size_t TenantHostToolsStore::linkTools(const fs::path& tenantRoot, const std::string& userID) const {
    const UniqueFd root = openFolder(AT_FDCWD, tenantRoot.c_str());
    if (!root) return 0;
    if (::mkdirat(root.get(), "bin", 0755) != 0 && errno != EEXIST) return 0;
    const UniqueFd bin = openFolder(root.get(), "bin");
    if (!bin) {
        logIsolation("host_tools sync user=" + UnicodeText::characterPrefix(userID, 8) +
                     " refused: bin is not a folder");
        return 0;
    }
    std::size_t linked = 0;
    for (const auto& [name, source] : chooseTools(folders_)) {
        if (kReserved.contains(name)) continue;
        if (linkTool(bin.get(), name, source)) ++linked;
    }
    return linked;
}

void TenantHostToolsStore::sync(const std::string& userID) {
    if (!isolation_->isArmed()) return;
    if (UnicodeText::trimmed(userID).empty() || !isTenantID(userID)) return;
    if (!passesThrottle(userID)) return;
    fs::path root;
    try {
        root = isolation_->ensureTenantRoot(userID);
    } catch (const std::exception&) {
        return;
    }
    const std::size_t linked = linkTools(root, userID);
    if (linked > 0) {
        logIsolation("host_tools sync user=" + UnicodeText::characterPrefix(userID, 8) +
                     " linked=" + std::to_string(linked));
    }
}

void TenantHostToolsStore::sessionPATH(const std::string& userID, std::map<std::string, std::string>& environment) {
    if (!isolation_->isArmed() || !isTenantID(userID)) return;
    sync(userID);
    fs::path root;
    try {
        root = isolation_->ensureTenantRoot(userID);
    } catch (const std::exception&) {
        return;
    }
    const std::string bin = standardized(root / "bin").string();
    auto found = environment.find("PATH");
    const std::string current = found != environment.end() ? found->second : "/usr/bin:/bin";
    std::string_view rest = current;
    std::string_view first;
    while (first.empty() && !rest.empty()) {
        const std::size_t colon = rest.find(':');
        first = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (first == bin) return;
    environment["PATH"] = bin + ":" + current;
}

}  // namespace velto
