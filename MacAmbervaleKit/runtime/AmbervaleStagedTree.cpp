#include "MacAmbervaleKit/runtime/AmbervaleStagedTree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::AmbervaleStagedTree {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup.
constexpr int kLinkBudget = 40;

// Reading a whole bundle through tar and sha256sum; a tree this slow to read
// is not installed.
constexpr std::chrono::minutes kDigestTimeLimit{5};

fs::path joinedPath(const fs::path& root, const std::vector<std::string>& parts) {
    fs::path path = root;
    for (const auto& part : parts) path /= part;
    return path;
}

// Walks target from the folder `at` (components below root, none of them
// a link) the way the kernel would, following each link it meets, and
// leaves `at` where the walk ends. False when the walk climbs above root,
// meets an absolute target or spends the budget. A missing component is
// taken as it is written, since nothing is created once unpacking ended.
bool walk(const fs::path& root, std::vector<std::string>& at, const fs::path& target, int& budget) {
    if (target.is_absolute()) return false;
    for (const auto& component : target) {
        const std::string part = component.string();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        const fs::path here = joinedPath(root, at) / part;
        struct stat info {};
        if (::lstat(here.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            at.push_back(part);
            continue;
        }
        if (--budget < 0) return false;
        std::error_code error;
        const fs::path next = fs::read_symlink(here, error);
        if (error || next.empty() || !walk(root, at, next, budget)) return false;
    }
    return true;
}

[[noreturn]] void refuseLink(const fs::path& root, const fs::path& link) {
    const std::string name = link.lexically_relative(root.parent_path()).string();
    throw IAmbervaleUpdater::UpdateError::installFailed("pacote recusado: link que aponta para fora (" + name + ")");
}

}  // namespace

void checkLinks(const fs::path& root) {
    std::error_code error;
    // In path order, so that the refusal names the same link every time.
    std::vector<fs::path> links;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
        if (it->is_symlink(error)) links.push_back(it->path());
    }
    if (error) {
        throw IAmbervaleUpdater::UpdateError::installFailed("não foi possível ler " + root.string() + ": " +
                                                            error.message());
    }
    std::sort(links.begin(), links.end());
    for (const auto& link : links) {
        std::vector<std::string> at;
        for (const auto& part : link.lexically_relative(root).parent_path()) at.push_back(part.string());
        int budget = kLinkBudget;
        const fs::path target = fs::read_symlink(link, error);
        if (error || target.empty() || !walk(root, at, target, budget)) refuseLink(root, link);
    }
}

const char* const kDigestFunction = R"BASH(tree_digest() {
    LC_ALL=C tar --create --file=- --directory="$1" --format=gnu --sort=name --numeric-owner --owner=0 --group=0 \
        --mtime=@0 --no-acls --no-xattrs --no-selinux . | sha256sum | cut -d' ' -f1
})BASH";

std::string digest(const fs::path& root) {
    const std::string program = std::string("set -o pipefail\n") + kDigestFunction + "\ntree_digest \"$1\"\n";
    const ProcessRequest request{.argv = {"/bin/bash", "-c", program, "tree_digest", root.string()},
                                 .timeout = kDigestTimeLimit,
                                 .keptBytesPerStream = 64 * 1024};
    const auto result = ProcessRunner::shared().run(request);
    const std::string digest = UnicodeText::trimmed(result.standardOutput);
    static const std::regex hex("[0-9a-f]{64}");
    if (!result.succeeded() || !std::regex_match(digest, hex)) {
        const std::string why =
            result.timedOut ? ProcessRunner::timeLimitMessage(request) : UnicodeText::trimmed(result.standardError);
        throw IAmbervaleUpdater::UpdateError::installFailed("não foi possível resumir " + root.string() + ": " + why);
    }
    return digest;
}

}  // namespace velto::AmbervaleStagedTree
