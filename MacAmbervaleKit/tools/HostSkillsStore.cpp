#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MacAmbervaleKit/files/PathJail.hpp"
#include "platform/UniqueFd.hpp"
#include "MacAmbervaleKit/tools/HostToolDocuments.hpp"
#include "platform/AppFolders.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

AmbervaleSkillPack decodePack(std::string_view bytes) { return AmbervaleSkillPack::fromJSON(parseJSON(bytes)); }

std::filesystem::path skillFile(const std::string& packPath) {
    return std::filesystem::path(PathJail::expandTilde(packPath)) / "SKILL.md";
}

// Up to `limit` bytes of a regular file; none for anything else or a failed read.
std::optional<std::string> readRegularPrefix(const std::filesystem::path& file, std::size_t limit) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string bytes(limit, '\0');
    std::size_t have = 0;
    while (have < limit) {
        const ssize_t got = ::read(fd.get(), bytes.data() + have, limit - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
}

struct SkillText {
    std::string text;
    bool truncated = false;
};

// SKILL.md as text: whole when it fits the limit, else the longest run of
// whole characters within it. Only one byte beyond the limit is read, so
// bytes past the cut are never judged; invalid UTF-8 before it is unreadable.
std::optional<SkillText> readSkillText(const std::filesystem::path& file) {
    const std::size_t limit = HostSkillsStore::kContentLimit;
    auto bytes = readRegularPrefix(file, limit + 1);
    if (!bytes) return std::nullopt;
    if (bytes->size() <= limit) {
        if (!isValidUTF8(*bytes)) return std::nullopt;
        return SkillText{std::move(*bytes), false};
    }
    std::size_t cut = 0;
    while (cut < bytes->size()) {
        const UTF8Sequence sequence = utf8SequenceAt(*bytes, cut);
        if (cut + sequence.length > limit) break;
        if (!sequence.valid) return std::nullopt;
        cut += sequence.length;
    }
    bytes->resize(cut);
    return SkillText{std::move(*bytes), true};
}

std::string unreadableText(const std::filesystem::path& file) {
    return "(SKILL.md missing or unreadable at " + file.string() + ")";
}

std::string trimmedSpacesAndTabs(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return "";
    const auto last = line.find_last_not_of(" \t");
    return std::string(line.substr(first, last - first + 1));
}

// The first line that is neither empty nor a heading, cut to 200 characters.
// A line feed right after a carriage return does not end a line: the pair is
// one character.
std::string summaryFrom(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !(text[end] == '\n' && (end == 0 || text[end - 1] != '\r'))) ++end;
        const std::string line = trimmedSpacesAndTabs(text.substr(start, end - start));
        if (!line.empty() && line[0] != '#') return UnicodeText::characterPrefix(line, HostSkillsStore::kSummaryLength);
        start = end + 1;
    }
    return "";
}

bool isDirectory(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isPresent(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

HostSkillsStore::HostSkillsStore(std::filesystem::path directory, const Clock& clock)
    : store_(std::move(directory), [](const AmbervaleSkillPack& p) { return p.updatedAt; }, decodePack, clock),
      clock_(clock) {}

HostSkillsStore& HostSkillsStore::shared() {
    static HostSkillsStore store(AppFolders::appSupportSubdirectory("Skills"));
    return store;
}

std::vector<AmbervaleSkillPack> HostSkillsStore::list() { return store_.items(); }

std::optional<AmbervaleSkillPack> HostSkillsStore::find(const std::string& key) {
    const std::string trimmed = UnicodeText::trimmed(key);
    if (trimmed.empty()) return std::nullopt;
    if (auto pack = HostToolDocuments::load(directory(), trimmed, decodePack)) return pack;
    const std::string lowered = UnicodeText::lowercased(trimmed);
    for (auto& pack : list()) {
        if (UnicodeText::lowercased(pack.name) == lowered || UnicodeText::lowercased(pack.id) == lowered) {
            return std::move(pack);
        }
    }
    return std::nullopt;
}

AmbervaleSkillPack HostSkillsStore::save(AmbervaleSkillPack pack) {
    pack.name = UnicodeText::trimmed(pack.name);
    pack.summary = UnicodeText::trimmed(pack.summary);
    pack.path = PathJail::expandTilde(pack.path);
    if (pack.name.empty()) throw Error("HostSkills", 1, "Skill name is required");
    if (pack.path.empty()) throw Error("HostSkills", 2, "Skill path is required");
    if (!isDirectory(pack.path)) throw Error("HostSkills", 3, "Skill path must be a folder containing SKILL.md");
    if (!isPresent(skillFile(pack.path))) throw Error("HostSkills", 4, "Folder must contain SKILL.md");
    HostToolDocuments::requireValidId(pack.id);
    if (pack.summary.empty()) {
        if (const auto text = readSkillText(skillFile(pack.path))) pack.summary = summaryFrom(text->text);
    }
    pack.updatedAt = HostToolDocuments::wholeSeconds(clock_.date());
    store_.setAsideUndecodable(pack.id);
    HostToolDocuments::write(directory(), pack.id, pack.toJSON());
    store_.invalidate();
    return pack;
}

void HostSkillsStore::remove(const std::string& id) {
    HostToolDocuments::remove(directory(), id);
    store_.invalidate();
}

AmbervaleSkillContent HostSkillsStore::readContent(const AmbervaleSkillPack& pack) {
    const auto file = skillFile(pack.path);
    auto text = readSkillText(file);
    if (!text) return AmbervaleSkillContent{pack.id, pack.name, unreadableText(file), false};
    if (text->truncated) text->text += kTruncationMark;
    return AmbervaleSkillContent{pack.id, pack.name, std::move(text->text), text->truncated};
}

std::string HostSkillsStore::promptDigest(std::size_t limit) {
    std::vector<AmbervaleSkillPack> enabled;
    for (auto& pack : list()) {
        if (pack.agentEnabled) enabled.push_back(std::move(pack));
    }
    if (enabled.empty()) return "";
    std::string digest = kDigestHeader;
    std::size_t size = digest.size();
    for (std::size_t i = 0; i < enabled.size() && i < kDigestPackLimit; ++i) {
        const std::string section = "\n## Skill: " + enabled[i].name + "\n" + readContent(enabled[i]).content;
        if (size + section.size() > limit) {
            digest += kOverflowMark;
            break;
        }
        digest += section;
        size += section.size();
    }
    return digest;
}

std::filesystem::path HostSkillsStore::requireInJail(const std::string& path, const PathJailRoots& roots) {
    try {
        auto folder = PathJail::resolveInJail(path, roots);
        PathJail::resolveInJail((folder / "SKILL.md").string(), roots);
        return folder;
    } catch (const PathJailError& escape) {
        throw Error("HostSkills", 5, "Skill path is outside the jail: " + escape.message());
    }
}

}  // namespace velto
