#include "MacAmbervaleKit/agent/AmbervaleAgentToolMethods.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentTestSupport.hpp"
#include "MacAmbervaleKit/agent/AmbervaleAgentServer.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "protocol/wire/Error.hpp"
#include "support/FakeTeamIsolation.hpp"
#include "support/ScratchDir.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;
using Object = AmbervaleJSON::Object;

const std::string kToolPIN = "730194";
const std::string kToolAdmin = "11111111-2222-3333-4444-555555555555";

// A store folder, made as the application folder's would be.
std::filesystem::path made(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    return folder;
}

class AmbervaleAgentToolMethodsTests : public ::testing::Test {
protected:
    void SetUp() override {
        AmbervaleFileLogger::setLogsFolderForTesting(logs.path());
        std::filesystem::create_directories(projects.path());
        actor.start();
        actor.call([&] {
            server = std::make_shared<AmbervaleAgentServer>(actor, projects.path(), 0, isolation);
            server->setToolStores(automations, scripts, skills);
            server->setVerifyPairingPIN([](const std::string& candidate) { return candidate == kToolPIN; });
            test::handHostListeners(*server, actor);
        });
    }
    void TearDown() override {
        actor.call([&] { server.reset(); });
        actor.stop();
    }

    AmbervaleJSON call(const std::string& method, const Object& params = Object{},
                       AmbervaleAgentConnectionID connection = 1) {
        AmbervaleRPCRequest request("1", method, params, kToolPIN);
        return actor.run(
            [&]() -> Result { co_return co_await server->dispatcher().dispatch(request, connection); });
    }
    std::string failure(const std::string& method, const Object& params = Object{},
                        AmbervaleAgentConnectionID connection = 1) {
        try {
            call(method, params, connection);
            return "no error";
        } catch (const Error& error) {
            return error.message();
        }
    }

    // A pack folder with a SKILL.md.
    std::filesystem::path pack(const std::filesystem::path& folder, const std::string& text) {
        std::filesystem::create_directories(folder);
        test::writeFile(folder / "SKILL.md", text);
        return folder;
    }

    test::TempDir logs;
    test::TempDir stores;
    test::ScratchDir projects;
    test::ScratchDir outside;
    ManualClock clock;
    AutomationsStore automations{made(stores / "Automations"), clock};
    ScriptsStore scripts{made(stores / "Scripts"), clock};
    HostSkillsStore skills{made(stores / "Skills"), clock};
    std::shared_ptr<test::FakeTeamIsolation> isolation =
        std::make_shared<test::FakeTeamIsolation>(outside.path() / "Tenants");
    MainActor actor;
    std::shared_ptr<AmbervaleAgentServer> server;
};

TEST_F(AmbervaleAgentToolMethodsTests, MissingParametersAreRefusedInEachMethodsOwnWords) {
    const std::vector<std::pair<std::string, Object>> table = {
        {"automations.save", Object{}},           {"automations.delete", Object{{"id", ""}}},
        {"scripts.save", Object{}},               {"scripts.delete", Object{{"id", 5}}},
        {"skills.save", Object{}},                {"skills.delete", Object{}},
        {"skills.content", Object{{"id", ""}, {"name", "x"}}},
    };
    const std::vector<std::string> texts = {
        "automations.save requires params.automation", "automations.delete requires params.id",
        "scripts.save requires params.script",         "scripts.delete requires params.id",
        "skills.save requires params.skill",           "skills.delete requires params.id",
        "skills.content requires params.id",
    };
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(failure(table[i].first, table[i].second), texts[i]);
    EXPECT_EQ(failure("skills.content", Object{{"name", "nope"}}), "Skill not found: nope");
}

TEST_F(AmbervaleAgentToolMethodsTests, ARecordThatDoesNotDecodeIsTheDecodersErrorNotTheRequiresText) {
    const std::string text = failure("automations.save", Object{{"automation", Object{{"id", "a"}}}});
    EXPECT_NE(text, "automations.save requires params.automation");
    EXPECT_NE(text.find("AmbervaleAutomation"), std::string::npos) << text;
    const std::string fraction = failure(
        "scripts.save",
        Object{{"script", Object{{"id", "s"}, {"name", "n"}, {"purpose", ""}, {"path", "x"},
                                 {"arguments", AmbervaleJSON::Array{}}, {"agentEnabled", false},
                                 {"updatedAt", "2026-01-01T00:00:00.5Z"}}}});
    EXPECT_NE(fraction.find("updatedAt"), std::string::npos) << fraction;
}

TEST_F(AmbervaleAgentToolMethodsTests, SavedRecordsComeBackWithISODatesAndEqualTheNextList) {
    const AmbervaleJSON saved = call(
        "automations.save",
        Object{{"automation", Object{{"id", "a1"}, {"name", "Morning"}, {"steps", AmbervaleJSON::Array{}},
                                     {"updatedAt", "2020-01-01T00:00:00Z"}}}});
    EXPECT_EQ(saved.member("updatedAt")->stringValue(), "2026-01-01T00:00:00Z");
    EXPECT_EQ(call("automations.list"), AmbervaleJSON(AmbervaleJSON::Array{saved}));
    EXPECT_EQ(call("automations.delete", Object{{"id", "a1"}}), AmbervaleJSON(true));
    EXPECT_EQ(call("automations.list"), AmbervaleJSON(AmbervaleJSON::Array{}));

    const AmbervaleJSON script =
        call("scripts.save", Object{{"script", Object{{"id", "s1"}, {"name", " deploy "}, {"purpose", ""},
                                                      {"path", "tool.sh"}, {"arguments", AmbervaleJSON::Array{"-v"}},
                                                      {"agentEnabled", true}, {"updatedAt", "2020-01-01T00:00:00Z"}}}});
    EXPECT_EQ(script.member("name")->stringValue(), "deploy");
    EXPECT_EQ(call("scripts.list", Object{{"namePrefix", "DEP"}, {"limit", "5"}}),
              AmbervaleJSON(AmbervaleJSON::Array{script}));
    EXPECT_EQ(call("scripts.delete", Object{{"id", "s1"}}), AmbervaleJSON(true));
    EXPECT_EQ(call("scripts.list"), AmbervaleJSON(AmbervaleJSON::Array{}));
}

TEST_F(AmbervaleAgentToolMethodsTests, ScriptsSaveIsJailedToTheServersProjectsRoot) {
    const std::string text =
        failure("scripts.save", Object{{"script", Object{{"id", "s"}, {"name", "n"}, {"purpose", ""},
                                                         {"path", (outside.path() / "x.sh").string()},
                                                         {"arguments", AmbervaleJSON::Array{}},
                                                         {"agentEnabled", false}, {"updatedAt", "2026-01-01T00:00:00Z"}}}});
    EXPECT_TRUE(text.starts_with("Script path is outside the jail: Path escapes jail: ")) << text;
    EXPECT_EQ(call("scripts.list"), AmbervaleJSON(AmbervaleJSON::Array{}));
}

TEST_F(AmbervaleAgentToolMethodsTests, PurgeAnswersDeletedIdsAndCandidatesWithISODates) {
    for (const char* id : {"t1", "t2", "keep"}) {
        scripts.save(AmbervaleMacScript{id, std::string(id) == "keep" ? "keep" : std::string("tmp-") + id, "why",
                                        "/bin/true", {}, std::nullopt, false, {}, Date{}},
                     std::nullopt);
    }
    EXPECT_EQ(failure("scripts.purge", Object{{"namePrefix", "t"}}),
              "scripts.purge filter is too short (min 2 characters, 2 scripts match)");
    EXPECT_EQ(failure("scripts.purge", Object{{"dryRun", true}}),
              "scripts.purge needs a filter: pass namePrefix, nameContains or idPrefix (3 scripts match an empty "
              "filter and none were deleted)");
    // "dryRun" 1 is a number, not a flag: the purge is real.
    const AmbervaleJSON reply = call("scripts.purge", Object{{"namePrefix", "tmp"}, {"dryRun", 1}, {"maxDeletes", 1}});
    const std::string date = "2026-01-01T00:00:00Z";
    EXPECT_EQ(reply, AmbervaleJSON(Object{
                         {"ok", true},
                         {"matched", 2},
                         {"deleted", 1},
                         {"deletedIds", AmbervaleJSON::Array{reply.member("deletedIds")->arrayValue()->at(0)}},
                         {"truncated", true},
                         {"dryRun", false},
                         {"candidates", AmbervaleJSON::Array{Object{
                                            {"id", *reply.member("deletedIds")->arrayValue()->at(0).stringValue()},
                                            {"name", "tmp-" + *reply.member("deletedIds")->arrayValue()->at(0).stringValue()},
                                            {"purpose", "why"},
                                            {"updatedAt", date}}}},
                         {"outsideFilterBefore", 1},
                         {"outsideFilterAfter", 1},
                     }));
}

TEST_F(AmbervaleAgentToolMethodsTests, JSONListsKeepTheirOrder) {
    EXPECT_EQ(AmbervaleAgentToolMethods::jsonStrings({}), AmbervaleJSON(AmbervaleJSON::Array{}));
    EXPECT_EQ(AmbervaleAgentToolMethods::jsonStrings({"b", "a"}), AmbervaleJSON(AmbervaleJSON::Array{"b", "a"}));
}

TEST_F(AmbervaleAgentToolMethodsTests, SkillsAreSavedListedServedAndDeleted) {
    const auto folder = pack(outside.path() / "review", "# Review\n\nCheck the diff.\n");
    const AmbervaleJSON saved = call("skills.save", Object{{"skill", Object{{"id", "rv"}, {"name", "Review"},
                                                                            {"path", folder.string()}, {"summary", ""},
                                                                            {"agentEnabled", true},
                                                                            {"updatedAt", "2020-01-01T00:00:00Z"}}}});
    EXPECT_EQ(saved.member("summary")->stringValue(), "Check the diff.");
    EXPECT_EQ(call("skills.list"), AmbervaleJSON(AmbervaleJSON::Array{saved}));
    EXPECT_EQ(call("skills.content", Object{{"name", "review"}}),
              AmbervaleJSON(Object{{"id", "rv"}, {"name", "Review"}, {"content", "# Review\n\nCheck the diff.\n"},
                                   {"truncated", false}}));
    EXPECT_EQ(call("skills.delete", Object{{"id", "rv"}}), AmbervaleJSON(true));
    EXPECT_EQ(call("skills.list"), AmbervaleJSON(AmbervaleJSON::Array{}));
}

TEST_F(AmbervaleAgentToolMethodsTests, ATeammatesSkillPathMustLieInsideItsRoots) {
    const auto hostPack = pack(outside.path() / "host-pack", "host text");
    skills.save(AmbervaleSkillPack{"host", "Host", hostPack.string(), "s", false, Date{}});
    isolation->setArmed(true);
    isolation->addTicket("t", {kToolAdmin, "admin"});
    call("session.hello", Object{{"ticket", "t"}}, 7);
    auto skill = [](const std::string& path) {
        return Object{{"skill", Object{{"id", "p"}, {"name", "P"}, {"path", path}, {"summary", "s"},
                                       {"agentEnabled", false}, {"updatedAt", "2026-01-01T00:00:00Z"}}}};
    };
    const std::string saveText = failure("skills.save", skill(hostPack.string()), 7);
    EXPECT_TRUE(saveText.starts_with("Skill path is outside the jail: Path escapes jail: ")) << saveText;
    const std::string contentText = failure("skills.content", Object{{"id", "host"}}, 7);
    EXPECT_TRUE(contentText.starts_with("Skill path is outside the jail: Path escapes jail: ")) << contentText;
    EXPECT_EQ(skills.list().size(), 1u);

    // Inside the teammate's Projects, a relative path is taken there and stored resolved.
    pack(isolation->projectsOf(kToolAdmin) / "mine", "mine");
    const AmbervaleJSON saved = call("skills.save", skill("mine"), 7);
    EXPECT_EQ(saved.member("path")->stringValue(),
              std::filesystem::canonical(isolation->projectsOf(kToolAdmin) / "mine").string());
    EXPECT_EQ(call("skills.content", Object{{"id", "p"}}, 7).member("content")->stringValue(), "mine");
}

}  // namespace
}  // namespace velto
