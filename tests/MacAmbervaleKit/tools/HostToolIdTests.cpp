#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/HostToolDocuments.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "protocol/wire/Error.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

const std::vector<std::string> kHostileIds = {
    "../x", "a/b", "..", "a|b", "", std::string(129, 'a'), std::string("a\0b", 3), ".", "a.b", "/etc/passwd"};

// Every store lives in "<root>/store"; a sentinel beside it stands for
// everything outside the folder.
class HostToolIdTests : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(folder);
        std::filesystem::create_directory(root / "pack");
        test::writeFile(root / "pack" / "SKILL.md", "# Skill\n");
        test::writeFile(root / "x.json", "sentinel");
    }

    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The save of a hostile id: HostTools 1 with the rule's text, nothing written.
    void expectRefused(const std::function<void()>& save, const std::string& id) {
        try {
            save();
            ADD_FAILURE() << "saved id " << testing::PrintToString(id);
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "HostTools");
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.message(), "Invalid id: use 1 to 128 letters, digits, '-' or '_'");
        }
        EXPECT_TRUE(folderEntries().empty()) << testing::PrintToString(id);
        EXPECT_EQ(test::readFile(root / "x.json"), "sentinel");
    }

    test::TempDir dir;
    std::filesystem::path root = dir.path();
    std::filesystem::path folder = root / "store";
    ManualClock clock;
};

TEST_F(HostToolIdTests, TheRuleAcceptsOneTo128LettersDigitsDashesAndUnderscores) {
    for (const auto& id : {std::string("a"), std::string("A-z_09"), std::string(128, 'x')}) {
        EXPECT_TRUE(HostToolDocuments::isValidId(id)) << id;
        EXPECT_EQ(HostToolDocuments::documentPath(folder, id), folder / (id + ".json"));
    }
    for (const auto& id : kHostileIds) {
        EXPECT_FALSE(HostToolDocuments::isValidId(id)) << testing::PrintToString(id);
        EXPECT_FALSE(HostToolDocuments::documentPath(folder, id).has_value());
    }
}

TEST_F(HostToolIdTests, EveryStoreRefusesToSaveAHostileIdAndWritesNothing) {
    AutomationsStore automations(folder, clock);
    ScriptsStore scripts(folder, clock);
    HostSkillsStore skills(folder, clock);
    for (const auto& id : kHostileIds) {
        expectRefused([&] { automations.save(AmbervaleAutomation{id, "n", {}, Date{}}); }, id);
        expectRefused([&] { scripts.save(AmbervaleMacScript{id, "n", "", "/bin/true", {}, {}, false, {}, Date{}}, {}); },
                      id);
        expectRefused(
            [&] { skills.save(AmbervaleSkillPack{id, "n", (root / "pack").string(), "s", false, Date{}}); }, id);
    }
}

TEST_F(HostToolIdTests, DeletingAHostileIdTouchesNothingOutsideTheFolder) {
    AutomationsStore automations(folder, clock);
    ScriptsStore scripts(folder, clock);
    HostSkillsStore skills(folder, clock);
    for (const auto& id : kHostileIds) {
        automations.remove(id);
        scripts.remove(id);
        skills.remove(id);
        EXPECT_EQ(test::readFile(root / "x.json"), "sentinel") << testing::PrintToString(id);
    }
    EXPECT_TRUE(std::filesystem::exists(folder));
}

TEST_F(HostToolIdTests, AHostileKeySkipsTheFileReadButTheNameSearchStillRuns) {
    // A document outside the folder that a path-built read would find.
    test::writeFile(root / "evil.json",
                    R"({"id": "evil", "name": "e", "purpose": "", "path": "/bin/true", "arguments": [],
                        "agentEnabled": false, "updatedAt": "2026-01-01T00:00:00Z"})");
    ScriptsStore scripts(folder, clock);
    EXPECT_FALSE(scripts.find("../evil").has_value());
    EXPECT_FALSE(scripts.load("../evil").has_value());

    scripts.save(AmbervaleMacScript{"s1", "../evil", "", "/bin/true", {}, {}, false, {}, Date{}}, {});
    // Each kind in a folder of its own, as the host keeps them: a document
    // of another kind does not decode and would be set aside.
    std::filesystem::create_directory(root / "skills");
    std::filesystem::create_directory(root / "automations");
    HostSkillsStore skills(root / "skills", clock);
    skills.save(AmbervaleSkillPack{"k1", "a/b", (root / "pack").string(), "s", false, Date{}});
    AutomationsStore automations(root / "automations", clock);
    EXPECT_FALSE(automations.load("../evil").has_value());

    EXPECT_EQ(scripts.find("../EVIL").value().id, "s1");
    EXPECT_EQ(skills.find(" A/B ").value().id, "k1");
}

// A store whose folder is missing names why it could not be there, not the
// temporary file that could then not be created in it.
TEST(HostToolDocumentsWrite, AMissingFolderIsNamedWithItsCause) {
    test::TempDir dir;
    test::writeFile(dir / "data", "a file where the data folder should be");
    try {
        HostToolDocuments::write(dir / "data" / "MCPServers", "srv", Json::object());
        FAIL() << "the write succeeded";
    } catch (const Error& error) {
        EXPECT_NE(error.message().find("the folder " + (dir / "data" / "MCPServers").string() +
                                       " does not exist and " + (dir / "data").string() + " is not a folder"),
                  std::string::npos)
            << error.message();
    }
}

}  // namespace
}  // namespace velto
