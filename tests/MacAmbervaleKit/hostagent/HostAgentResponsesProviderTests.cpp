#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "MacAmbervaleKit/hostagent/HostAgentResponsesProvider.hpp"
#include "protocol/wire/Error.hpp"
#include "tests/MacAmbervaleKit/hostagent/HostAgentProviderTestSupport.hpp"

namespace velto::test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::Pair;
using ResponsesProvider = HostAgentResponsesProvider;

constexpr const char* kUUID = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

class HostAgentResponsesProviderTests : public ::testing::Test {
protected:
    AmbervaleHostAgentStartRequest request(std::optional<std::string> accountId = " acct-1 \n") const {
        AmbervaleHostAgentStartRequest request;
        request.authKind = AmbervaleHostAgentAuthKind::codexOAuth;
        request.model = "codex-test";
        request.credential = "oauth-token";
        request.accountId = std::move(accountId);
        request.baseURL = "http://ignored.example/v1";
        return request;
    }

    HostAgentRoundResult round(const AmbervaleHostAgentStartRequest& asked, const Json& tools = Json::array()) {
        // The origin's own path is not the endpoint's.
        return ResponsesProvider(standInStream(), standIn_.origin() + "/ignored").streamResponses(asked, history_, tools, job_, {});
    }

    ModelStandIn standIn_;
    std::shared_ptr<HostAgentJob> job_ = deltaSink();
    Json history_ = Json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "hi"}}});
};

std::string event(const Json& value) { return value.dump(); }

const std::vector<std::string> kShortResponsesStream{
    event({{"type", "response.output_text.delta"}, {"delta", "Hé"}}),
    event({{"type", "response.output_item.added"},
           {"item", {{"type", "function_call"}, {"call_id", "c1"}, {"name", "read_file"}}}}),
    event({{"type", "response.function_call_arguments.delta"}, {"call_id", "c1"}, {"delta", "{\"pa"}}),
    "[DONE]",
    event({{"type", "response.function_call_arguments.delta"}, {"call_id", "c1"}, {"delta", "th\":1}"}}),
    event({{"type", "response.text.delta"}, {"delta", "llo 😀"}}),
};

TEST_F(HostAgentResponsesProviderTests, SendsTheSevenHeadersInOrderWithTheAccountIdTrimmed) {
    standIn_.script(Json::array({{{"body", ""}}}));
    round(request());
    const Json sent = standIn_.requests().at(0);
    EXPECT_EQ(sent.at("method"), "POST");
    EXPECT_EQ(sent.at("path"), "/backend-api/codex/responses");
    EXPECT_THAT(sentHeaders(sent),
                ElementsAre(Pair("Content-Type", "application/json"), Pair("Accept", "text/event-stream"),
                            Pair("Authorization", "Bearer oauth-token"), Pair("ChatGPT-Account-Id", "acct-1"),
                            Pair("originator", "velto_mac_ambervale"), Pair("User-Agent", "VeltoMacAmbervale"),
                            Pair("OpenAI-Beta", "responses=experimental")));
}

TEST_F(HostAgentResponsesProviderTests, ABlankAccountIdFailsBeforeAnythingIsSent) {
    for (const auto& accountId : std::vector<std::optional<std::string>>{std::nullopt, "", "  \n\t"}) {
        try {
            round(request(accountId));
            ADD_FAILURE() << "the round ran";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "HostAgent");
            EXPECT_EQ(error.code(), 2);
            EXPECT_EQ(error.message(), "Codex OAuth requires account id");
        }
    }
    EXPECT_TRUE(standIn_.requests().empty());
}

TEST_F(HostAgentResponsesProviderTests, TurnsTheHistoryIntoInputItems) {
    const Json history = Json::array({
        {{"role", "system"}, {"content", "first"}},
        {{"role", "user"}, {"content", "do it"}},
        {{"role", "assistant"},
         {"content", ""},
         {"tool_calls",
          {{{"id", "a"}, {"function", {{"name", "x"}, {"arguments", "{\"k\":1}"}}}},
           {{"id", ""}, {"function", {{"name", "y"}}}}}}},
        {{"role", "tool"}, {"tool_call_id", "a"}, {"content", "out"}},
        {{"role", "tool"}, {"content", "no id"}},
        {{"role", "assistant"}, {"content", "said"}, {"tool_calls", {{{"function", 3}}}}},
        {{"role", "assistant"}, {"content", "plain"}, {"tool_calls", "not an array"}},
        {{"content", 5}},
        {{"role", "system"}, {"content", "second"}},
    });
    const Json body = ResponsesProvider::requestBody("m", history, Json::array());
    const auto message = [](const char* role, const char* type, const char* text) {
        return Json{{"type", "message"}, {"role", role}, {"content", {{{"type", type}, {"text", text}}}}};
    };
    ASSERT_EQ(body.at("input").size(), 9u);
    EXPECT_EQ(body.at("input")[0], message("user", "input_text", "do it"));
    EXPECT_EQ(body.at("input")[1],
              (Json{{"type", "function_call"}, {"call_id", "a"}, {"name", "x"}, {"arguments", "{\"k\":1}"}}));
    EXPECT_EQ(body.at("input")[2],
              (Json{{"type", "function_call"}, {"call_id", ""}, {"name", "y"}, {"arguments", "{}"}}));
    EXPECT_EQ(body.at("input")[3], (Json{{"type", "function_call_output"}, {"call_id", "a"}, {"output", "out"}}));
    EXPECT_EQ(body.at("input")[4], (Json{{"type", "function_call_output"}, {"call_id", ""}, {"output", "no id"}}));
    EXPECT_EQ(body.at("input")[5], message("assistant", "output_text", "said"));
    EXPECT_THAT(body.at("input")[6].at("call_id").get<std::string>(), MatchesRegex(kUUID));
    EXPECT_EQ(body.at("input")[6].at("name"), "");
    EXPECT_EQ(body.at("input")[7], message("assistant", "output_text", "plain"));
    EXPECT_EQ(body.at("input")[8], message("user", "input_text", ""));
    EXPECT_EQ(body.at("instructions"), "second");
    EXPECT_EQ(body.at("model"), "m");
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_EQ(body.at("store"), false);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_FALSE(body.contains("tool_choice"));
}

TEST_F(HostAgentResponsesProviderTests, InstructionsAreLeftOutWhenTheLastSystemTextIsEmptyOrMissing) {
    for (const Json& history : {Json::array({{{"role", "user"}, {"content", "x"}}}),
                                Json::array({{{"role", "system"}, {"content", "a"}}, {{"role", "system"}}})}) {
        EXPECT_FALSE(ResponsesProvider::requestBody("m", history, Json::array()).contains("instructions")) << history.dump();
    }
}

TEST_F(HostAgentResponsesProviderTests, ToolDefinitionsBecomeFlat) {
    struct Case {
        Json definition;
        std::optional<Json> flat;
    };
    const std::vector<Case> cases{
        {{{"type", "function"},
          {"function", {{"name", "n"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}},
         Json{{"type", "function"}, {"name", "n"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}},
        {{{"function", {{"parameters", "not an object"}}}},
         Json{{"type", "function"}, {"name", ""}, {"description", ""}, {"parameters", Json::object()}}},
        {{{"type", "function"}}, std::nullopt},
        {{{"function", "text"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ResponsesProvider::responsesTools(c.definition), c.flat) << c.definition.dump();
    const Json body =
        ResponsesProvider::requestBody("m", history_, Json::array({cases[2].definition, cases[0].definition, cases[3].definition}));
    EXPECT_EQ(body.at("tools"), Json::array({*cases[0].flat}));
    EXPECT_EQ(body.at("tool_choice"), "auto");
    const Json none = ResponsesProvider::requestBody("m", history_, Json::array({cases[2].definition}));
    EXPECT_EQ(none.at("tools"), Json::array());
    EXPECT_EQ(none.at("tool_choice"), "auto");
}

TEST_F(HostAgentResponsesProviderTests, MergesCallsByCallId) {
    struct Case {
        std::string what;
        std::vector<Json> events;
        std::vector<HostAgentToolCall> calls;
    };
    const auto item = [](const char* type, Json fields) {
        fields["type"] = "function_call";
        return Json{{"type", type}, {"item", fields}};
    };
    const auto fragment = [](const char* id, const char* delta) {
        return Json{{"type", "response.function_call_arguments.delta"}, {"call_id", id}, {"delta", delta}};
    };
    const std::vector<Case> cases{
        {"fragments joined, a done item with empty arguments keeps them",
         {fragment("a", "{\"x\""), fragment("a", ":1}"),
          item("response.output_item.done", {{"call_id", "a"}, {"name", "n"}, {"arguments", ""}})},
         {{"a", "n", "{\"x\":1}"}}},
        {"a done item with arguments replaces the fragments",
         {item("response.output_item.added", {{"call_id", "a"}, {"name", "n"}}), fragment("a", "{\"x\""),
          item("response.output_item.done", {{"call_id", "a"}, {"arguments", "{}"}})},
         {{"a", "n", "{}"}}},
        {"the last non-empty name, the first-seen order, unnamed dropped",
         {fragment("b", "{}"), item("response.output_item.added", {{"call_id", "c"}, {"name", "first"}}),
          item("response.output_item.done", {{"call_id", "c"}, {"name", "second"}}),
          item("response.output_item.done", {{"id", "b"}, {"name", "bee"}}), fragment("nameless", "{}")},
         {{"b", "bee", "{}"}, {"c", "second", ""}}},
        {"other item types and incomplete fragments are ignored",
         {item("response.output_item.added", {{"call_id", "m"}, {"name", "n"}}),
          Json{{"type", "response.output_item.added"}, {"item", {{"type", "message"}, {"call_id", "z"}, {"name", "z"}}}},
          Json{{"type", "response.function_call_arguments.delta"}, {"delta", "x"}},
          Json{{"type", "response.function_call_arguments.delta"}, {"call_id", "m"}},
          Json{{"type", "response.completed"}, {"call_id", "m"}, {"delta", "x"}}},
         {{"m", "n", ""}}},
    };
    for (const auto& c : cases) {
        HostAgentResponsesRoundState state;
        for (const auto& e : c.events) ResponsesProvider::parseResponsesEvent("data: " + e.dump(), state, {});
        EXPECT_EQ(ResponsesProvider::toolCalls(state), c.calls) << c.what;
    }
}

TEST_F(HostAgentResponsesProviderTests, ItemsWithoutAnyIdNeverMerge) {
    HostAgentResponsesRoundState state;
    const Json added{{"type", "response.output_item.added"}, {"item", {{"type", "function_call"}, {"name", "n"}}}};
    ResponsesProvider::parseResponsesEvent("data: " + added.dump(), state, {});
    ResponsesProvider::parseResponsesEvent("data: " + added.dump(), state, {});
    const auto calls = ResponsesProvider::toolCalls(state);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].id, calls[1].id);
    EXPECT_THAT(calls[0].id, MatchesRegex(kUUID));
}

TEST_F(HostAgentResponsesProviderTests, ReadsPastDoneUntilTheServerCloses) {
    standIn_.script(Json::array({{{"body", "event: response.created\n: keep-alive\n\ndata: not json\n" +
                                               eventStream(kShortResponsesStream) + "data: " +
                                               event({{"type", "response.output_text.delta"}, {"delta", ""}}) + "\n"}}}));
    const auto answer = round(request());
    EXPECT_EQ(answer.text, "Héllo 😀");
    EXPECT_THAT(answer.toolCalls, ElementsAre(HostAgentToolCall{"c1", "read_file", "{\"path\":1}"}));
    EXPECT_THAT(deltasOf(*job_), ElementsAre("Hé", "llo 😀"));
}

TEST_F(HostAgentResponsesProviderTests, EverySplitPointGivesTheSameRound) {
    const std::string stream = eventStream(kShortResponsesStream);
    for (std::size_t at = 0; at <= stream.size(); at += 1) {
        job_ = deltaSink();
        standIn_.script(Json::array({{{"body", stream}, {"split_at", at}, {"framing", "close"}}}));
        const auto answer = round(request());
        ASSERT_EQ(answer.text, "Héllo 😀") << "split at " << at;
        ASSERT_THAT(answer.toolCalls, ElementsAre(HostAgentToolCall{"c1", "read_file", "{\"path\":1}"}));
        ASSERT_THAT(deltasOf(*job_), ElementsAre("Hé", "llo 😀"));
    }
}

TEST_F(HostAgentResponsesProviderTests, AnErrorStatusFailsWithCodexTheStatusAndTheBody) {
    standIn_.script(Json::array({{{"status", 403}, {"body", "not allowed"}}}));
    try {
        round(request());
        ADD_FAILURE() << "the round succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "HostAgent");
        EXPECT_EQ(error.code(), 403);
        EXPECT_EQ(error.message(), "Codex 403: not allowed");
    }
}

}  // namespace
}  // namespace velto::test
