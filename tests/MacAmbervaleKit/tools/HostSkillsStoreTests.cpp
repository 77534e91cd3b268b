#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "protocol/wire/Error.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

const std::string kSkillTruncationMark = "\n\u2026(truncated)";

class HostSkillsStoreTests : public ::testing::Test {
protected:
    // A pack folder holding SKILL.md with this text.
    std::filesystem::path pack(const std::string& name, const std::string& text) {
        auto folder = packs / name;
        std::filesystem::create_directories(folder);
        test::writeFile(folder / "SKILL.md", text);
        return folder;
    }

    AmbervaleSkillPack save(const std::string& id, const std::string& name, const std::filesystem::path& folder,
                            bool agentEnabled = true, const std::string& summary = "s") {
        auto saved = store.save(AmbervaleSkillPack{id, name, folder.string(), summary, agentEnabled, Date{}});
        clock.advance(1s);
        return saved;
    }

    int errorCode(const AmbervaleSkillPack& p) {
        try {
            store.save(p);
            return 0;
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "HostSkills");
            lastMessage = error.message();
            return static_cast<int>(error.code());
        }
    }

    test::TempDir documents;
    test::TempDir packs;
    ManualClock clock;
    HostSkillsStore store{documents.path(), clock};
    std::string lastMessage;
};

TEST_F(HostSkillsStoreTests, SaveRefusesABlankNameOrPathAFileAndAFolderWithoutSkillMd) {
    std::filesystem::create_directories(packs / "empty");
    test::writeFile(packs / "file", "x");
    const auto good = pack("good", "text");
    const std::vector<std::tuple<std::string, std::string, int, std::string>> table = {
        {"  ", good.string(), 1, "Skill name is required"},
        {"n", "", 2, "Skill path is required"},
        {"n", (packs / "missing").string(), 3, "Skill path must be a folder containing SKILL.md"},
        {"n", (packs / "file").string(), 3, "Skill path must be a folder containing SKILL.md"},
        {"n", (packs / "empty").string(), 4, "Folder must contain SKILL.md"},
    };
    for (const auto& [name, path, code, message] : table) {
        EXPECT_EQ(errorCode(AmbervaleSkillPack{"id", name, path, "", false, Date{}}), code) << path;
        EXPECT_EQ(lastMessage, message);
    }
    EXPECT_TRUE(store.list().empty());
}

TEST_F(HostSkillsStoreTests, SaveExpandsTheHomeTildeTrimsAndStampsWholeSeconds) {
    test::ScratchDir home;
    const char* previous = std::getenv("HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home.path() / "skills" / "review");
    test::writeFile(home.path() / "skills" / "review" / "SKILL.md", "x\n");
    clock.advance(1400ms);
    const auto stored = store.save(AmbervaleSkillPack{"r", "  Review \n", "~/skills/review", " sum ", true, {}});
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(stored.path, (home.path() / "skills" / "review").string());
    EXPECT_EQ(stored.name, "Review");
    EXPECT_EQ(stored.summary, "sum");
    EXPECT_EQ(stored.updatedAt, ManualClock::defaultStartDate() + 1s);
    EXPECT_EQ(store.list(), std::vector<AmbervaleSkillPack>{stored});
}

TEST_F(HostSkillsStoreTests, AnEmptySummaryIsTakenFromTheFirstPlainLineCutTo200Characters) {
    const std::string longLine(250, 'w');
    const std::vector<std::pair<std::string, std::string>> table = {
        {"# Title\n\n  \tPlain line here \t\nmore", "Plain line here"},
        {"# One\n## Two\n", ""},
        {"\n\n" + longLine + "\n", std::string(200, 'w')},
        // A carriage return and line feed are one character, which ends no line.
        {"# T\r\nplain", ""},
        {"\nplain\r\nnext", "plain\r\nnext"},
    };
    int n = 0;
    for (const auto& [text, summary] : table) {
        const auto folder = pack("p" + std::to_string(n), text);
        EXPECT_EQ(save("p" + std::to_string(n++), "n", folder, false, "").summary, summary) << text;
    }
}

TEST_F(HostSkillsStoreTests, ContentIsWholeUpTo48000BytesAndCutOnACharacterBoundaryBeyond) {
    struct Case {
        std::string text;
        std::string content;
        bool truncated;
    };
    const std::string ascii48000(48000, 'a');
    // 47,998 bytes, then a three-byte character that would end at byte 48,001.
    const std::string multiByte = std::string(47998, 'a') + "\u20ac";
    const std::vector<Case> table = {
        {ascii48000, ascii48000, false},
        {ascii48000 + "b", ascii48000 + kSkillTruncationMark, true},
        {multiByte, std::string(47998, 'a') + kSkillTruncationMark, true},
        {"short \u00e9", "short \u00e9", false},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto folder = pack("c" + std::to_string(i), table[i].text);
        const auto content = HostSkillsStore::readContent(AmbervaleSkillPack{"id", "Name", folder.string(), "", false, {}});
        EXPECT_EQ(content, (AmbervaleSkillContent{"id", "Name", table[i].content, table[i].truncated})) << i;
    }
    EXPECT_EQ(multiByte.size(), 48001u);
}

TEST_F(HostSkillsStoreTests, AMissingInvalidOrNonRegularSkillMdIsTheUnreadableText) {
    std::filesystem::create_directories(packs / "missing");
    const auto invalid = pack("invalid", "ok \xff\xfe");
    std::filesystem::create_directories(packs / "fifo");
    ASSERT_EQ(::mkfifo((packs / "fifo" / "SKILL.md").c_str(), 0600), 0);
    std::filesystem::create_directories(packs / "folder" / "SKILL.md");
    for (const char* name : {"missing", "invalid", "fifo", "folder"}) {
        const auto folder = packs / name;
        const auto content = HostSkillsStore::readContent(AmbervaleSkillPack{"i", "N", folder.string(), "", false, {}});
        EXPECT_EQ(content.content, "(SKILL.md missing or unreadable at " + (folder / "SKILL.md").string() + ")");
        EXPECT_FALSE(content.truncated);
    }
}

TEST_F(HostSkillsStoreTests, TheDigestStopsWithTheOverflowMarkBeforeTheSectionThatPassesTheLimit) {
    // Sections of exactly 10,000, 10,000 and 5,000 bytes, newest first.
    auto sectionText = [](const std::string& name, std::size_t size) {
        return std::string(size - std::string("\n## Skill: " + name + "\n").size(), 'x');
    };
    const auto third = pack("third", sectionText("C", 5000));
    const auto second = pack("second", sectionText("B", 10000));
    const auto first = pack("first", sectionText("A", 10000));
    save("c", "C", third);
    save("b", "B", second);
    save("a", "A", first);
    save("off", "Off", first, false);
    const std::string digest = store.promptDigest(24000);
    EXPECT_EQ(digest, "# Host skills (Mac Ambervale)" + ("\n## Skill: A\n" + sectionText("A", 10000)) +
                          ("\n## Skill: B\n" + sectionText("B", 10000)) + "\n\u2026(additional skills omitted)");
    EXPECT_EQ(digest.size(), 29u + 10000 + 10000 + 31);
    EXPECT_EQ(store.promptDigest(20029).size(), 29u + 10000 + 10000 + 31);
    EXPECT_EQ(store.promptDigest(25029).size(), 29u + 10000 + 10000 + 5000);
    EXPECT_EQ(store.promptDigest(100), "# Host skills (Mac Ambervale)\n\u2026(additional skills omitted)");
}

TEST_F(HostSkillsStoreTests, TheDigestIsEmptyWithoutEnabledPacksAndHoldsTheTwelveNewestOfFourteen) {
    const auto folder = pack("small", "tiny");
    save("off", "Off", folder, false);
    EXPECT_EQ(store.promptDigest(24000), "");
    for (int i = 1; i <= 14; ++i) save("k" + std::to_string(i), "K" + std::to_string(i), folder);
    const std::string digest = store.promptDigest(24000);
    EXPECT_EQ(digest.find("\u2026(additional"), std::string::npos);
    EXPECT_NE(digest.find("## Skill: K14\n"), std::string::npos);
    EXPECT_NE(digest.find("## Skill: K3\n"), std::string::npos);
    EXPECT_EQ(digest.find("## Skill: K2\n"), std::string::npos);
    EXPECT_EQ(digest.find("## Skill: K1\n"), std::string::npos);
}

TEST_F(HostSkillsStoreTests, FindByIdThenNameAndDeleteLeavesTheFolder) {
    const auto folder = pack("f", "t");
    save("review-id", "Code Review", folder);
    EXPECT_EQ(store.find(" review-id ").value().name, "Code Review");
    EXPECT_EQ(store.find("code review").value().id, "review-id");
    EXPECT_EQ(store.find("REVIEW-ID").value().id, "review-id");
    EXPECT_FALSE(store.find("").has_value());
    store.remove("unknown");
    store.remove("review-id");
    EXPECT_TRUE(store.list().empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "SKILL.md"));
}

TEST_F(HostSkillsStoreTests, AJailedPathMustLieInsideTheRootsSkillMdLinkIncluded) {
    test::ScratchDir projects;
    const auto roots = PathJailRoots::unisolated(projects.path());
    std::filesystem::create_directories(projects.path() / "inside");
    test::writeFile(projects.path() / "inside" / "SKILL.md", "t");
    EXPECT_EQ(HostSkillsStore::requireInJail("inside", roots), projects.path() / "inside");
    test::ScratchDir elsewhere;
    const auto outside = elsewhere.path() / "outside";
    std::filesystem::create_directories(outside);
    test::writeFile(outside / "SKILL.md", "t");
    std::filesystem::create_directories(projects.path() / "linked");
    std::filesystem::create_symlink(outside / "SKILL.md", projects.path() / "linked" / "SKILL.md");
    for (const std::string& path : {outside.string(), (projects.path() / "linked").string()}) {
        try {
            HostSkillsStore::requireInJail(path, roots);
            ADD_FAILURE() << path;
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "HostSkills");
            EXPECT_EQ(error.code(), 5);
            EXPECT_TRUE(error.message().starts_with("Skill path is outside the jail: Path escapes jail: '"))
                << error.message();
        }
    }
}

}  // namespace
}  // namespace velto
