#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "MacAmbervaleKit/hostagent/HostAgentChatCompletionsProvider.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentGitTools.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentModelEndpoints.hpp"
#include "protocol/github/GitHubREST.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentResponsesProvider.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"
#include "support/FakeUserDefaults.hpp"
#include "tests/MacAmbervaleKit/hostagent/HostAgentProviderTestSupport.hpp"
#include "tests/MacAmbervaleKit/hostagent/HostAgentTestSupport.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

using ::testing::ElementsAre;

// Jobs whose rounds go to the stand-in through the real providers.
class HostAgentProviderJobTests : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(projects_.path() / "app"); }

    std::shared_ptr<HostAgentRunner> runner() {
        HostAgentRunner::Services services;
        services.round = [origin = standIn_.origin()](AmbervaleHostAgentAuthKind kind) -> std::shared_ptr<IHostAgentRound> {
            if (kind == AmbervaleHostAgentAuthKind::codexOAuth) {
                return std::make_shared<HostAgentResponsesProvider>(standInStream(), origin);
            }
            return std::make_shared<HostAgentChatCompletionsProvider>(standInStream(), origin + "/v1");
        };
        services.executeTool = [](const HostAgentToolCall& call, const HostAgentJob&, std::stop_token) {
            return HostAgentToolResult{"ran " + call.name, false};
        };
        return std::make_shared<HostAgentRunner>(std::move(services));
    }

    AmbervaleHostAgentStartRequest request(AmbervaleHostAgentAuthKind kind) const {
        AmbervaleHostAgentStartRequest request;
        request.jobId = "job-1";
        request.workspaceRelative = "app";
        request.authKind = kind;
        request.model = "m";
        request.credential = "sk-live-credential";
        request.accountId = "acct";
        request.userPrompt = "go";
        request.maxIterations = 4;
        return request;
    }

    ScratchDir projects_;
    ModelStandIn standIn_;
};

TEST_F(HostAgentProviderJobTests, AKeyEchoedInAnErrorEndsTheJobWithTheBodyButIsRedactedInTheLog) {
    for (const auto kind : {AmbervaleHostAgentAuthKind::apiKey, AmbervaleHostAgentAuthKind::codexOAuth}) {
        LogCapture log;
        standIn_.script(Json::array({{{"status", 401}, {"body", "invalid key "}, {"echo_authorization", true}}}));
        auto jobs = runner();
        const auto id = jobs->start(request(kind), projects_.path(), {}, std::nullopt);
        const auto result = pollUntil(*jobs, id, endsWithDone);
        const std::string prefix = kind == AmbervaleHostAgentAuthKind::apiKey ? "API" : "Codex";
        EXPECT_EQ(result.error, prefix + " 401: invalid key Bearer sk-live-credential");
        const std::string text = log.text();
        EXPECT_NE(text.find(prefix + " 401: invalid key Bearer <redacted>"), std::string::npos) << text;
        EXPECT_EQ(text.find("sk-live-credential"), std::string::npos) << text;
    }
}

TEST_F(HostAgentProviderJobTests, RoundsStreamToPollsAndCarryTheToolResultsBack) {
    const auto chunk = [](const Json& delta) { return "data: " + Json{{"choices", {{{"delta", delta}}}}}.dump() + "\n\n"; };
    standIn_.script(Json::array(
        {{{"pieces",
           {chunk({{"content", "Looking"}}),
            chunk({{"tool_calls", {{{"index", 0}, {"id", "w1"}, {"function", {{"name", "write_file"}, {"arguments", "{}"}}}}}}}),
            "data: [DONE]\n\n"}},
          {"paced", true}},
         {{"body", chunk({{"content", "Done."}}) + "data: [DONE]\n\n"}}}));
    auto jobs = runner();
    const auto id = jobs->start(request(AmbervaleHostAgentAuthKind::apiKey), projects_.path(), {}, std::nullopt);
    standIn_.release();
    // The fragment is visible while the stream is still open.
    pollUntil(*jobs, id, [](const auto& r) { return eventLines(r).back() == "assistant_delta:Looking"; });
    EXPECT_FALSE(jobs->poll(id, 0).done);
    standIn_.release(2);
    const auto result = pollUntil(*jobs, id, endsWithDone);
    EXPECT_THAT(eventLines(result),
                ElementsAre("status:Running on Mac Ambervale…", "status:Thinking on Mac…", "assistant_delta:Looking",
                            "assistant_message:Looking", "tool_start:write_file", "tool_result:ran write_file [ok]",
                            "status:Thinking (round 2)…", "assistant_delta:Done.", "assistant_message:Done.",
                            "done:ok"));
    const Json second = parseJSON(standIn_.requests().at(1).at("body").get<std::string>());
    EXPECT_EQ(second.at("messages").back(),
              (Json{{"role", "tool"}, {"tool_call_id", "w1"}, {"content", "ran write_file"}}));
}

TEST_F(HostAgentProviderJobTests, ACancelMidStreamClosesTheConnectionAndEndsTheJobCancelled) {
    standIn_.script(Json::array(
        {{{"pieces", {"data: " + Json{{"type", "response.output_text.delta"}, {"delta", "hm"}}.dump() + "\n"}},
          {"stall", true}}}));
    auto jobs = runner();
    const auto id = jobs->start(request(AmbervaleHostAgentAuthKind::codexOAuth), projects_.path(), {}, std::nullopt);
    pollUntil(*jobs, id, [](const auto& r) { return eventLines(r).back() == "assistant_delta:hm"; });
    EXPECT_TRUE(jobs->cancel(id));
    EXPECT_TRUE(standIn_.waitClosed(0));
    const auto result = pollUntil(*jobs, id, [](const auto& r) { return eventLines(r).size() >= 8; });
    EXPECT_EQ(eventLines(result).back(), "done:Cancelled");
}

TEST(HostAgentModelEndpoints, ASettingReplacesABuiltInAddressOnlyUnderTheCloudAddressRule) {
    struct Case {
        std::optional<Json> stored;
        std::string responses;
    };
    const std::vector<Case> cases{
        {std::nullopt, HostAgentModelEndpoints::defaultResponsesOrigin},
        {Json(" https://models.example/ \n"), "https://models.example"},
        {Json("http://127.0.0.1:8080"), "http://127.0.0.1:8080"},
        {Json("http://localhost:8080/"), "http://localhost:8080"},
        {Json("http://models.example"), HostAgentModelEndpoints::defaultResponsesOrigin},
        {Json("file:///etc/passwd"), HostAgentModelEndpoints::defaultResponsesOrigin},
        {Json("not a url"), HostAgentModelEndpoints::defaultResponsesOrigin},
        {Json(42), HostAgentModelEndpoints::defaultResponsesOrigin},
    };
    for (const auto& c : cases) {
        FakeUserDefaults defaults;
        if (c.stored) {
            defaults.setValue(HostAgentModelEndpoints::responsesOriginKey, *c.stored);
            defaults.setValue(HostAgentModelEndpoints::chatCompletionsBaseURLKey, *c.stored);
            defaults.setValue(HostAgentModelEndpoints::githubAPIOriginKey, *c.stored);
            defaults.setValue(HostAgentModelEndpoints::githubWebOriginKey, *c.stored);
        }
        const auto endpoints = HostAgentModelEndpoints::read(defaults);
        EXPECT_EQ(endpoints.responsesOrigin, c.responses) << (c.stored ? c.stored->dump() : "-");
        const bool builtIn = c.responses == HostAgentModelEndpoints::defaultResponsesOrigin;
        EXPECT_EQ(endpoints.chatCompletionsBaseURL,
                  builtIn ? HostAgentModelEndpoints::defaultChatCompletionsBaseURL : c.responses);
        // The GitHub token follows the same rule: never in the clear across the network.
        EXPECT_EQ(endpoints.githubAPIOrigin, builtIn ? GitHubREST::apiBaseURL() : c.responses);
        EXPECT_EQ(endpoints.githubWebOrigin,
                  builtIn ? std::string(HostAgentGitTools::defaultGitHubWebOrigin) : c.responses + "/");
    }
}

}  // namespace
}  // namespace velto::test
