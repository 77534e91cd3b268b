#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <signal.h>

#include "MacAmbervaleKit/hostagent/HostAgentRunner.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentToolExecutor.hpp"
#include "MacAmbervaleKit/hostagent/UnavailableHostAgentRound.hpp"
#include "tests/MacAmbervaleKit/hostagent/HostAgentTestSupport.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScratchDir.hpp"

namespace velto::test {
namespace {

using ::testing::ElementsAre;
using Step = ScriptedRound::Step;

class HostAgentRunnerTests : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(projects_.path() / "app"); }

    std::shared_ptr<HostAgentRunner> runnerWith(std::shared_ptr<IHostAgentRound> round) {
        HostAgentRunner::Services services;
        // A job's thread may outlive the test body: it holds what it reads.
        services.skillsDigest = [digest = digest_] { return digest; };
        services.round = [round](AmbervaleHostAgentAuthKind) { return round; };
        services.executeTool = [](const HostAgentToolCall& call, const HostAgentJob&, std::stop_token) {
            return HostAgentToolResult{"result of " + call.name, call.name == "broken"};
        };
        return std::make_shared<HostAgentRunner>(std::move(services));
    }

    AmbervaleHostAgentStartRequest request(std::int64_t maxIterations = 8, const std::string& id = "job-1") {
        AmbervaleHostAgentStartRequest request;
        request.jobId = id;
        request.workspaceRelative = "app";
        request.provider = "openai";
        request.model = "m";
        request.systemPrompt = "be brief";
        request.userPrompt = "do it";
        request.maxIterations = maxIterations;
        request.credential = "sk-secret-credential";
        return request;
    }

    ScratchDir projects_;
    std::string digest_;
};

TEST_F(HostAgentRunnerTests, AnAnswerWithoutToolsEndsTheJobOk) {
    auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{"hello", {}}}}));
    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    const auto result = pollUntil(*runner, id, endsWithDone);
    EXPECT_THAT(eventLines(result), ElementsAre("status:Running on Mac Ambervale…", "status:Thinking on Mac…",
                                                "assistant_message:hello", "done:ok"));
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.nextIndex, 4);
}

TEST_F(HostAgentRunnerTests, AnEmptyAnswerAppendsNoAssistantMessage) {
    auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{"", {}}}}));
    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    EXPECT_THAT(eventLines(pollUntil(*runner, id, endsWithDone)),
                ElementsAre("status:Running on Mac Ambervale…", "status:Thinking on Mac…", "done:ok"));
}

TEST_F(HostAgentRunnerTests, LimitOneRunsTheToolsThenStopsWithTheNotice) {
    auto round = std::make_shared<ScriptedRound>(std::vector<Step>{{{"", {toolCall("c1", "list_dir")}}}});
    auto runner = runnerWith(round);
    const auto id = runner->start(request(1), projects_.path(), {}, std::nullopt);
    EXPECT_THAT(eventLines(pollUntil(*runner, id, endsWithDone)),
                ElementsAre("status:Running on Mac Ambervale…", "status:Thinking on Mac…", "tool_start:list_dir",
                            "tool_result:result of list_dir [ok]",
                            "assistant_message:Stopped after 1 tool rounds on Mac. Send again to continue.",
                            "done:ok"));
    EXPECT_EQ(round->histories().size(), 1u);
}

TEST_F(HostAgentRunnerTests, TwoToolsRunInOrderAndRoundTwoSeesBothResults) {
    digest_ = "# skills";
    auto round = std::make_shared<ScriptedRound>(std::vector<Step>{
        {{"looking", {toolCall("a", "list_dir", R"({"path":"."})"), toolCall("b", "broken")}}}, {{"done", {}}}});
    auto runner = runnerWith(round);
    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    const auto result = pollUntil(*runner, id, endsWithDone);
    EXPECT_THAT(eventLines(result),
                ElementsAre("status:Running on Mac Ambervale…", "status:Thinking on Mac…", "assistant_message:looking",
                            "tool_start:list_dir", "tool_result:result of list_dir [ok]", "tool_start:broken",
                            "tool_result:result of broken [error]", "status:Thinking (round 2)…",
                            "assistant_message:done", "done:ok"));
    EXPECT_EQ(result.events[4].toolCallId, "a");
    EXPECT_EQ(result.events[6].toolName, "broken");
    const auto histories = round->histories();
    ASSERT_EQ(histories.size(), 2u);
    const Json expected = Json::parse(R"([
        {"role": "system", "content": "be brief\n\n# skills"},
        {"role": "user", "content": "do it"},
        {"role": "assistant", "content": "looking", "tool_calls": [
            {"id": "a", "type": "function", "function": {"name": "list_dir", "arguments": "{\"path\":\".\"}"}},
            {"id": "b", "type": "function", "function": {"name": "broken", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "a", "content": "result of list_dir"},
        {"role": "tool", "tool_call_id": "b", "content": "result of broken"}])");
    EXPECT_EQ(histories[1], expected);
    EXPECT_EQ(histories[0], Json(expected.begin(), expected.begin() + 2));
}

TEST_F(HostAgentRunnerTests, TheRoundLimitIsClampedToOneThroughTwentyFour) {
    struct Case {
        std::int64_t asked;
        std::size_t rounds;
    };
    for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{3, 3}, Case{24, 24}, Case{1000, 24}}) {
        auto round = std::make_shared<ScriptedRound>(std::vector<Step>{{{"", {toolCall("t", "x")}}}});
        auto runner = runnerWith(round);
        const auto id = runner->start(request(c.asked), projects_.path(), {}, std::nullopt);
        const auto result = pollUntil(*runner, id, endsWithDone);
        EXPECT_EQ(round->histories().size(), c.rounds) << c.asked;
        EXPECT_EQ(result.events.at(result.events.size() - 2).text,
                  "Stopped after " + std::to_string(c.rounds) + " tool rounds on Mac. Send again to continue.");
    }
}

TEST_F(HostAgentRunnerTests, AFailingRoundEndsTheJobWithItsDescriptionAndLogsNoSecret) {
    LogCapture log;
    auto runner = runnerWith(std::make_shared<UnavailableHostAgentRound>(AmbervaleHostAgentAuthKind::codexOAuth));
    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    const auto result = pollUntil(*runner, id, endsWithDone);
    EXPECT_THAT(eventLines(result),
                ElementsAre("status:Running on Mac Ambervale…", "status:Thinking on Mac…",
                            "error:codexOAuth is not available on this host yet [error]",
                            "done:codexOAuth is not available on this host yet"));
    EXPECT_EQ(result.error, "codexOAuth is not available on this host yet");
    EXPECT_TRUE(log.contains("hostAgent fail id=job-1: codexOAuth is not available on this host yet"));
}

TEST_F(HostAgentRunnerTests, AFailureQuotingTheCredentialIsLoggedRedacted) {
    struct Leaky final : IHostAgentRound {
        HostAgentRoundResult run(const AmbervaleHostAgentStartRequest& request, const Json&, const Json&,
                                 std::weak_ptr<HostAgentJob>, std::stop_token) override {
            throw std::runtime_error("bad key " + request.credential);
        }
    };
    LogCapture log;
    auto runner = runnerWith(std::make_shared<Leaky>());
    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    pollUntil(*runner, id, endsWithDone);
    const std::string text = log.text();
    EXPECT_NE(text.find("hostAgent fail id=job-1: bad key <redacted>"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-secret-credential"), std::string::npos);
}

TEST_F(HostAgentRunnerTests, StartPlacesTheWorkspaceUnderTheProjectsRoot) {
    std::ofstream(projects_.path() / "file.txt") << "x";
    struct Case {
        std::string relative;
        std::optional<std::string> folder;  // none: refused
        std::string quoted;
    };
    const std::vector<Case> cases{{"", "", ""},          {"/", "", ""},           {".", "", "."},
                                  {" . ", "", "."},       {"/app/", "app", "app"}, {" app ", "app", "app"},
                                  {"missing", {}, "missing"}, {"file.txt", {}, "file.txt"}, {" /app", {}, "/app"},
                                  {"../..", {}, "../.."},  {"app/../..", {}, "app/../.."}};
    for (const auto& c : cases) {
        const auto [workspace, relative] = HostAgentRunner::workspaceFor(c.relative, projects_.path());
        EXPECT_EQ(relative, c.quoted) << c.relative;
        auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{"", {}}}}));
        auto asked = request();
        asked.workspaceRelative = c.relative;
        if (c.folder) {
            EXPECT_EQ(workspace, c.folder->empty() ? projects_.path() : projects_.path() / *c.folder);
            EXPECT_NO_THROW(runner->start(asked, projects_.path(), {}, std::nullopt)) << c.relative;
        } else {
            try {
                runner->start(asked, projects_.path(), {}, std::nullopt);
                ADD_FAILURE() << c.relative;
            } catch (const Error& error) {
                EXPECT_EQ(error.domain(), "HostAgent");
                EXPECT_EQ(error.code(), 1);
                EXPECT_EQ(error.message(), "Workspace not found under Projects: " + c.quoted);
            }
            EXPECT_EQ(runner->poll("job-1", 0).error, "Unknown host agent job");
        }
    }
}

TEST_F(HostAgentRunnerTests, AnEmptyJobIdGetsAnUpperCaseUUID) {
    auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{"", {}}}}));
    const auto id = runner->start(request(8, ""), projects_.path(), {}, std::nullopt);
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    EXPECT_EQ(runner->start(request(8, " "), projects_.path(), {}, std::nullopt), " ");
}

TEST_F(HostAgentRunnerTests, PollsOfUnknownAndOutOfRangeIndexes) {
    auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{"hi", {}}}}));
    const auto unknown = runner->poll("nope", 7);
    EXPECT_TRUE(unknown.done);
    EXPECT_TRUE(unknown.events.empty());
    EXPECT_EQ(unknown.error, "Unknown host agent job");
    EXPECT_EQ(unknown.nextIndex, 7);

    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    pollUntil(*runner, id, endsWithDone);
    const auto beyond = runner->poll(id, 50);
    EXPECT_TRUE(beyond.events.empty());
    EXPECT_EQ(beyond.nextIndex, 4);
    const auto negative = runner->poll(id, -3);
    EXPECT_EQ(negative.events.size(), 4u);
    const auto tail = runner->poll(id, 2);
    ASSERT_EQ(tail.events.size(), 2u);
    EXPECT_EQ(tail.events[0].index, 2);
}

TEST_F(HostAgentRunnerTests, CancelEndsARunningJobAndItsTaskAddsItsOwnPair) {
    auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{}, true}}));
    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    pollUntil(*runner, id, [](const auto& r) { return r.events.size() >= 2; });
    EXPECT_FALSE(runner->cancel("other"));
    EXPECT_TRUE(runner->cancel(id));
    const auto result = pollUntil(*runner, id, [](const auto& r) { return r.events.size() >= 7; });
    EXPECT_THAT(eventLines(result),
                ElementsAre("status:Running on Mac Ambervale…", "status:Thinking on Mac…", "status:Cancelled",
                            "error:Cancelled [error]", "done:Cancelled", "error:model call ended by cancel [error]",
                            "done:model call ended by cancel"));
}

TEST_F(HostAgentRunnerTests, ASecondStartWithTheSameIdReplacesTheFirstSilently) {
    auto blocking = std::make_shared<ScriptedRound>(std::vector<Step>{{{}, true}});
    auto runner = runnerWith(blocking);
    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    pollUntil(*runner, id, [](const auto& r) { return r.events.size() >= 2; });
    runner->start(request(), projects_.path(), {}, std::nullopt);
    const auto second = runner->poll(id, 0);
    ASSERT_FALSE(second.events.empty());
    EXPECT_EQ(second.events[0].text, "Running on Mac Ambervale…");
    EXPECT_TRUE(runner->cancel(id));
}

TEST_F(HostAgentRunnerTests, JobsBelongToTheirStarter) {
    auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{}, true}}));
    const auto id = runner->start(request(), projects_.path(), {}, std::string("mate"));
    EXPECT_EQ(runner->poll(id, 0).error, "Unknown host agent job");
    EXPECT_FALSE(runner->cancel(id));
    // The owner's own job with the same id leaves the teammate's running.
    runner->start(request(), projects_.path(), {}, std::nullopt);
    EXPECT_FALSE(runner->poll(id, 0, std::string("mate")).done);
    EXPECT_TRUE(runner->cancel(id, std::string("mate")));
    EXPECT_TRUE(runner->cancel(id));
}

// Each running job holds a thread, so one starter runs at most eight; the
// ninth start is refused in words and changes nothing, and another
// starter, a replacement of a running job, or a start after a cancel still go.
TEST_F(HostAgentRunnerTests, AStarterRunsAtMostEightJobsAtOnce) {
    auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{}, true}}));
    const std::size_t most = HostAgentRunner::maxRunningJobsPerStarter;
    ASSERT_EQ(most, 8u);
    for (std::size_t n = 0; n < most; ++n) {
        runner->start(request(8, "job-" + std::to_string(n)), projects_.path(), {}, std::nullopt);
    }
    try {
        runner->start(request(8, "job-8"), projects_.path(), {}, std::nullopt);
        ADD_FAILURE() << "the ninth job started";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), 2);
        EXPECT_EQ(error.message(),
                  "Too many host agent jobs running: at most 8 at once. Cancel one, or wait for one to finish.");
    }
    EXPECT_EQ(runner->poll("job-8", 0).error, "Unknown host agent job");

    runner->start(request(8, "job-3"), projects_.path(), {}, std::nullopt);    // replaces a running job
    runner->start(request(8, "job-8"), projects_.path(), {}, std::string("mate"));  // another starter
    EXPECT_TRUE(runner->cancel("job-0"));
    runner->start(request(8, "job-8"), projects_.path(), {}, std::nullopt);
    EXPECT_FALSE(runner->poll("job-8", 0).done);
    for (std::size_t n = 1; n <= most; ++n) runner->cancel("job-" + std::to_string(n));
    runner->cancel("job-8", std::string("mate"));
}

TEST_F(HostAgentRunnerTests, OnlyTheLatestEndedJobsStayPollable) {
    auto runner = runnerWith(std::make_shared<ScriptedRound>(std::vector<Step>{{{"", {}}}}));
    for (std::size_t n = 0; n <= HostAgentRunner::keptEndedJobs; ++n) {
        const auto id = runner->start(request(8, "job-" + std::to_string(n)), projects_.path(), {}, std::nullopt);
        pollUntil(*runner, id, endsWithDone);
    }
    EXPECT_EQ(runner->poll("job-0", 0).error, "Unknown host agent job");
    EXPECT_FALSE(runner->poll("job-1", 0).error);
}

TEST_F(HostAgentRunnerTests, CancelDuringACommandEndsItsProcessGroup) {
    HostAgentToolExecutor executor(HostAgentToolExecutor::Services{});
    const auto pidFile = projects_.path() / "app" / "pid";
    const std::string command = "echo $$ > pid; sleep 1000";
    auto round = std::make_shared<ScriptedRound>(
        std::vector<Step>{{{"", {toolCall("s", "run_terminal", Json{{"command", command}}.dump())}}}});
    HostAgentRunner::Services services;
    services.round = [round](AmbervaleHostAgentAuthKind) { return round; };
    services.executeTool = [&executor](const HostAgentToolCall& call, const HostAgentJob& job, std::stop_token stop) {
        return executor.executeTool(call.name, call.argumentsJSON, HostAgentRunner::toolContext(job, stop));
    };
    auto runner = std::make_shared<HostAgentRunner>(std::move(services));
    const auto id = runner->start(request(), projects_.path(), {}, std::nullopt);
    pollUntil(*runner, id, [&](const auto&) {
        std::ifstream in(pidFile);
        pid_t pid = 0;
        return static_cast<bool>(in >> pid);
    });
    pid_t group = 0;
    std::ifstream(pidFile) >> group;
    ASSERT_GT(group, 0);
    EXPECT_TRUE(runner->cancel(id));
    const auto result = pollUntil(*runner, id, [](const auto& r) {
        return std::any_of(r.events.begin(), r.events.end(), [](const auto& e) { return e.kind == "tool_result"; });
    });
    EXPECT_TRUE(groupEndsWithin(group));
}

}  // namespace
}  // namespace velto::test
