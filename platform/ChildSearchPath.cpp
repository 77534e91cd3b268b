#include "platform/ChildSearchPath.hpp"

#include <vector>

#include "platform/AppFolders.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

std::string joinedSearchPath(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += ':';
        out += part;
    }
    return out;
}

bool isInside(const std::string& entry, std::string home) {
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (entry == home) return true;
    const std::string prefix = home == "/" ? home : home + "/";
    return entry.rfind(prefix, 0) == 0;
}

}  // namespace

std::string childSearchPath(const std::optional<std::string>& existingPath, bool tenant) {
    return childSearchPath(existingPath, tenant, AppFolders::homeFolder());
}

std::string childSearchPath(const std::optional<std::string>& existingPath, bool tenant,
                            const std::filesystem::path& home) {
    std::vector<std::string> head;
    if (!tenant) {
        head.push_back((home / ".local/bin").string());
        head.push_back((home / ".cursor/bin").string());
    }
    head.push_back("/opt/homebrew/bin");
    head.push_back("/usr/local/bin");
    std::string rest = existingPath ? UnicodeText::trimmed(*existingPath) : std::string();
    if (tenant) rest = removingHomeEntries(rest, home);
    if (rest.empty()) return joinedSearchPath(head) + ":/usr/bin:/bin:/usr/sbin:/sbin";
    return joinedSearchPath(head) + ":" + rest;
}

std::string removingHomeEntries(const std::string& path) { return removingHomeEntries(path, AppFolders::homeFolder()); }

std::string removingHomeEntries(const std::string& path, const std::filesystem::path& home) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string entry = path.substr(start, end - start);
        if (!entry.empty() && !isInside(entry, home.string())) kept.push_back(entry);
        start = end + 1;
    }
    return joinedSearchPath(kept);
}

}  // namespace velto
