#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/files/PathJailRoots.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryStore.hpp"
#include "protocol/wire/AmbervaleSkillContent.hpp"
#include "protocol/wire/AmbervaleSkillPack.hpp"

namespace velto {

// The registered skill packs: folders holding a SKILL.md written for a coding
// agent, one document per pack in the "Skills" folder. Serves a pack's text
// and joins the agent-enabled packs into the prompt digest. The pack folders
// belong to the user and are only read, at save and each time a text is
// served, so edits show without a new save.
//
// SKILL.md is read only when it is a regular file, opened without blocking
// (a FIFO never holds a thread) and never further than the served cut needs.
class HostSkillsStore {
public:
    static constexpr std::size_t kContentLimit = 48000;
    static constexpr std::size_t kSummaryLength = 200;
    static constexpr std::size_t kDigestPackLimit = 12;
    static constexpr const char* kTruncationMark = "\n\u2026(truncated)";
    static constexpr const char* kDigestHeader = "# Host skills (Mac Ambervale)";
    static constexpr const char* kOverflowMark = "\n\u2026(additional skills omitted)";

    explicit HostSkillsStore(std::filesystem::path directory, const Clock& clock = SystemClock::shared());

    // The process's store over the application folder, made on first use.
    static HostSkillsStore& shared();

    const std::filesystem::path& directory() const { return store_.directory(); }

    // Newest updatedAt first.
    std::vector<AmbervaleSkillPack> list();
    // By id (the document, when the trimmed key is a valid id), else the
    // first pack whose name or id equals the key without regard to case.
    std::optional<AmbervaleSkillPack> find(const std::string& key);
    // Trims name and summary, expands a leading "~" of the path, checks them
    // (HostSkills 1 to 4), takes an empty summary from SKILL.md, stamps and
    // writes. An invalid id is HostTools 1. Nothing is written when it throws.
    AmbervaleSkillPack save(AmbervaleSkillPack pack);
    // Removes the pack's document, never its folder; a document that stays
    // throws AtomicFileError naming it.
    void remove(const std::string& id);

    // The pack's SKILL.md, cut to 48,000 bytes of whole characters plus the
    // truncation mark; the unreadable text when it cannot be read.
    static AmbervaleSkillContent readContent(const AmbervaleSkillPack& pack);
    // The header and up to 12 agent-enabled packs' sections, newest first,
    // within `limit` bytes (the overflow mark when the limit stops it); empty
    // when no pack is enabled for the agent.
    std::string promptDigest(std::size_t limit);

    // A teammate's pack must lie inside the teammate's roots, its SKILL.md
    // included (a link out of them counts as outside): answers the folder as
    // the jail resolved it, or throws HostSkills 5 with the jail's text.
    static std::filesystem::path requireInJail(const std::string& path, const PathJailRoots& roots);

private:
    JSONDirectoryStore<AmbervaleSkillPack> store_;
    const Clock& clock_;
};

}  // namespace velto
