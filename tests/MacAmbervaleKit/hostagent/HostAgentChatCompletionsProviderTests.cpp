#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "MacAmbervaleKit/hostagent/HostAgentChatCompletionsProvider.hpp"
#include "protocol/http/HTTPError.hpp"
#include "protocol/wire/Error.hpp"
#include "tests/MacAmbervaleKit/hostagent/HostAgentProviderTestSupport.hpp"

namespace velto::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ChatProvider = HostAgentChatCompletionsProvider;

class HostAgentChatCompletionsProviderTests : public ::testing::Test {
protected:
    AmbervaleHostAgentStartRequest request(std::optional<std::string> baseURL) const {
        AmbervaleHostAgentStartRequest request;
        request.authKind = AmbervaleHostAgentAuthKind::apiKey;
        request.model = "gpt-test";
        request.credential = " sk-secret ";
        request.baseURL = std::move(baseURL);
        return request;
    }

    HostAgentRoundResult round(const Json& tools = Json::array(), std::stop_token stop = {}) {
        const ChatProvider provider(standInStream(idle_), standIn_.origin() + "/v1");
        return provider.streamChatCompletions(request(standIn_.origin() + "/v1"), history_, tools, job_,
                                              std::move(stop));
    }

    // The round's failure; fails the test when the round succeeds.
    Error failure(const Json& reply) {
        standIn_.script(Json::array({reply}));
        try {
            round();
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "the round succeeded";
        return Error("none", 0, "");
    }

    ModelStandIn standIn_;
    std::shared_ptr<HostAgentJob> job_ = deltaSink();
    Json history_ = Json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "hi"}}});
    std::chrono::milliseconds idle_ = std::chrono::seconds(120);
};

const std::vector<std::string> kShortChatStream{
    R"({"choices":[{"delta":{"content":"Hé"}}]})",
    R"({"choices":[{"delta":{"content":"llo 😀","tool_calls":[{"index":0,"id":"c1","function":{"name":"read_","arguments":"{\"pa"}}]}}]})",
    R"({"choices":[{"delta":{"content":null,"tool_calls":[{"index":0,"function":{"name":"file","arguments":"th\":1}"}}]}}]})",
    "[DONE]",
    R"({"choices":[{"delta":{"content":"after done"}}]})"};

TEST_F(HostAgentChatCompletionsProviderTests, SendsExactlyTwoHeadersAndTheHistoryUnchanged) {
    standIn_.script(Json::array({{{"body", eventStream({"[DONE]"})}}}));
    const Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "t"}}}}});
    round(tools);
    const Json sent = standIn_.requests().at(0);
    EXPECT_EQ(sent.at("method"), "POST");
    EXPECT_EQ(sent.at("path"), "/v1/chat/completions");
    EXPECT_THAT(sentHeaders(sent),
                ElementsAre(Pair("Content-Type", "application/json"), Pair("Authorization", "Bearer  sk-secret ")));
    EXPECT_EQ(parseJSON(sent.at("body").get<std::string>()),
              (Json{{"model", "gpt-test"}, {"messages", history_}, {"stream", true}, {"tools", tools},
                    {"tool_choice", "auto"}}));
}

TEST_F(HostAgentChatCompletionsProviderTests, AnEmptyToolListSendsNeitherToolsNorToolChoice) {
    const Json body = parseJSON(*ChatProvider(standInStream(), "https://api.example/v1")
                                     .makeRequest(request(std::nullopt), history_, Json::array())
                                     .body);
    EXPECT_EQ(body, (Json{{"model", "gpt-test"}, {"messages", history_}, {"stream", true}}));
}

TEST_F(HostAgentChatCompletionsProviderTests, TheBaseURLIsTrimmedJoinedOnceOrReplacedByTheDefault) {
    const std::string fallback = "https://default.example/v1";
    struct Case {
        std::optional<std::string> baseURL;
        std::string url;
    };
    const std::vector<Case> cases{
        {std::nullopt, "https://default.example/v1/chat/completions"},
        {"", "https://default.example/v1/chat/completions"},
        {"   ", "https://default.example/v1/chat/completions"},
        {"not a url", "https://default.example/v1/chat/completions"},
        {" http://127.0.0.1:9/v1 \n", "http://127.0.0.1:9/v1/chat/completions"},
        {"http://10.1.2.3:9/v1/", "http://10.1.2.3:9/v1/chat/completions"},
        {"https://models.example", "https://models.example/chat/completions"},
        {"HTTPS://models.example/api/", "https://models.example/api/chat/completions"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatProvider::endpointURL(c.baseURL, fallback), c.url) << c.baseURL.value_or("-");
}

TEST_F(HostAgentChatCompletionsProviderTests, ABaseURLOfAnotherSchemeFailsTheRoundUnsent) {
    for (const char* baseURL : {"file:///etc/passwd", "ftp://models.example/v1", " gopher://x ", "localhost:8080/v1"}) {
        try {
            ChatProvider(standInStream(), standIn_.origin()).streamChatCompletions(request(baseURL), history_, {}, job_, {});
            ADD_FAILURE() << baseURL;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), "Unsupported base URL scheme") << baseURL;
            EXPECT_EQ(error.domain(), "HostAgent");
        }
    }
    EXPECT_TRUE(standIn_.requests().empty());
}

TEST_F(HostAgentChatCompletionsProviderTests, ShowsEachFragmentAndStopsReadingAtDone) {
    standIn_.script(Json::array({{{"body", ": comment\nevent: chunk\n\n" + eventStream(kShortChatStream)}}}));
    const auto answer = round();
    EXPECT_EQ(answer.text, "Héllo 😀");
    EXPECT_THAT(answer.toolCalls, ElementsAre(HostAgentToolCall{"c1", "read_file", "{\"path\":1}"}));
    EXPECT_THAT(deltasOf(*job_), ElementsAre("Hé", "llo 😀"));
}

TEST_F(HostAgentChatCompletionsProviderTests, EverySplitPointAndFramingGivesTheSameRound) {
    const std::string stream = "data: " + kShortChatStream[0] + "\r\n\r\ndata: " + kShortChatStream[1] + "\rdata:" +
                               kShortChatStream[2] + "\n\ndata: [DONE]\r\n";
    for (const char* framing : {"chunked", "close"}) {
        for (std::size_t at = 0; at <= stream.size(); ++at) {
            job_ = deltaSink();
            standIn_.script(Json::array(
                {{{"body", stream}, {"split_at", at}, {"framing", framing}}}));
            const auto answer = round();
            ASSERT_EQ(answer.text, "Héllo 😀") << framing << " split at " << at;
            ASSERT_THAT(answer.toolCalls, ElementsAre(HostAgentToolCall{"c1", "read_file", "{\"path\":1}"}));
            ASSERT_THAT(deltasOf(*job_), ElementsAre("Hé", "llo 😀"));
        }
        job_ = deltaSink();
        standIn_.script(Json::array({{{"body", stream}, {"split", "byte"}, {"framing", framing}}}));
        EXPECT_EQ(round().text, "Héllo 😀") << framing << " byte by byte";
    }
}

TEST_F(HostAgentChatCompletionsProviderTests, MergesToolCallFragmentsByIndex) {
    struct Case {
        std::string what;
        std::vector<std::string> payloads;
        std::vector<HostAgentToolCall> calls;
    };
    auto chunk = [](const std::string& toolCalls) {
        return R"({"choices":[{"delta":{"tool_calls":)" + toolCalls + "}}]}";
    };
    const std::vector<Case> cases{
        {"no index merges into 0",
         {chunk(R"([{"id":"a","function":{"name":"x","arguments":"{"}}])"), chunk(R"([{"function":{"arguments":"}"}}])")},
         {{"a", "x", "{}"}}},
        {"index 1 before 0",
         {chunk(R"([{"index":1,"id":"b","function":{"name":"y"}}])"),
          chunk(R"([{"index":0,"id":"a","function":{"name":"x"}}])")},
         {{"a", "x", ""}, {"b", "y", ""}}},
        {"the last id wins, names join",
         {chunk(R"([{"index":0,"id":"first","function":{"name":"re"}}])"),
          chunk(R"([{"index":0,"id":"second","function":{"name":"ad"}}])")},
         {{"second", "read", ""}}},
        {"a call without a name is dropped",
         {chunk(R"([{"index":0,"id":"a","function":{"arguments":"{}"}}])"),
          chunk(R"([{"index":1,"id":"b","function":{"name":"y","arguments":"{}"}}])")},
         {{"b", "y", "{}"}}},
        {"not an array of objects",
         {chunk(R"([{"index":0,"function":{"name":"x"}}, 3])"), chunk(R"({"index":0})")},
         {}},
        {"no usable choices or delta",
         {R"({"choices":[]})", R"({"choices":{}})", R"({"choices":[{"delta":"x"}]})", R"([1])", "",
          R"({"choices":[{"delta":{}},{"delta":{"tool_calls":[{"function":{"name":"z"}}]}}]})"},
         {}},
    };
    for (const auto& c : cases) {
        HostAgentChatCompletionsRoundState state;
        for (const auto& payload : c.payloads) {
            EXPECT_TRUE(ChatProvider::parseChatCompletionsChunk("data: " + payload, state, {})) << c.what;
        }
        EXPECT_EQ(ChatProvider::toolCalls(state), c.calls) << c.what;
        EXPECT_EQ(state.text, "") << c.what;
    }
}

TEST_F(HostAgentChatCompletionsProviderTests, ACallThatNeverGotAnIdGetsAFreshUpperCaseOne) {
    HostAgentChatCompletionsRoundState state;
    ChatProvider::parseChatCompletionsChunk(R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"name":"x"}}]}}]})",
                                        state, {});
    const auto calls = ChatProvider::toolCalls(state);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].id, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
}

// A chunk read through its whole JSON tree, field by field: what the
// provider's direct reading must match.
void readRoundThroughTree(const std::string& payload, HostAgentChatCompletionsRoundState& state) {
    Json chunk;
    try {
        chunk = parseJSON(payload);
    } catch (const DecodingError&) {
        return;
    }
    auto objectAt = [](const Json& value, const char* key) -> const Json* {
        return value.is_object() && value.contains(key) ? &value.at(key) : nullptr;
    };
    auto arrayOfObjects = [](const Json* value) {
        return value && value->is_array() &&
               std::all_of(value->begin(), value->end(), [](const Json& element) { return element.is_object(); });
    };
    const Json* choices = objectAt(chunk, "choices");
    if (!arrayOfObjects(choices) || choices->empty()) return;
    const Json* delta = objectAt(choices->front(), "delta");
    if (!delta || !delta->is_object()) return;
    if (const Json* content = objectAt(*delta, "content"); content && content->is_string()) {
        state.text += content->get<std::string>();
    }
    const Json* calls = objectAt(*delta, "tool_calls");
    if (!arrayOfObjects(calls)) return;
    for (const auto& fragment : *calls) {
        std::int64_t index = 0;
        if (const Json* value = objectAt(fragment, "index"); value && value->is_number_unsigned()) {
            const auto number = value->get<std::uint64_t>();
            index = number <= std::uint64_t{INT64_MAX} ? static_cast<std::int64_t>(number) : 0;
        } else if (value && value->is_number_integer()) {
            index = value->get<std::int64_t>();
        }
        auto& entry = state.calls[index];
        if (const Json* id = objectAt(fragment, "id"); id && id->is_string()) entry.id = id->get<std::string>();
        const Json* function = objectAt(fragment, "function");
        if (!function || !function->is_object()) continue;
        if (const Json* name = objectAt(*function, "name"); name && name->is_string()) entry.name += name->get<std::string>();
        if (const Json* arguments = objectAt(*function, "arguments"); arguments && arguments->is_string()) {
            entry.arguments += arguments->get<std::string>();
        }
    }
}

std::string describe(const HostAgentChatCompletionsRoundState& state) {
    std::string text = "text=" + state.text;
    for (const auto& [index, entry] : state.calls) {
        text += " [" + std::to_string(index) + " id=" + entry.id + " name=" + entry.name + " args=" + entry.arguments + "]";
    }
    return text;
}

TEST_F(HostAgentChatCompletionsProviderTests, ReadsEachChunkAsItsWholeTreeWould) {
    auto delta = [](const std::string& fields) { return R"({"choices":[{"delta":{)" + fields + "}}]}"; };
    auto calls = [&](const std::string& fragments) { return delta(R"("tool_calls":[)" + fragments + "]"); };
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    const std::vector<std::string> payloads{
        delta(R"("content":"plain")"),
        delta(R"("content":"\u00e9\n\"q\" \ud83d\ude00")"),
        delta(R"("content":"a","content":5)"),
        delta(R"("content":5,"content":"last")"),
        delta(R"("content":["a"])"),
        delta(R"("content":"")"),
        R"({"choices":[{"delta":{"content":"first"}}],"choices":[]})",
        R"({"choices":[],"choices":[{"delta":{"content":"second"}}]})",
        R"({"choices":[{"delta":{"content":"a"},"delta":{"tool_calls":[{"id":"x","function":{"name":"n"}}]}}]})",
        R"({"choices":[{"delta":{"content":"a"},"delta":null}]})",
        R"({"choices":[{"delta":{"content":"a"}},1]})",
        R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
        R"({"choices":[1,{"delta":{"content":"b"}}]})",
        R"({"choices":[[],{"delta":{"content":"b"}}]})",
        R"({"choices":{"0":{"delta":{"content":"b"}}}})",
        R"({"cho\u0069ces":[{"delt\u0061":{"content":"escaped keys"}}]})",
        R"({"x":{"choices":[{"delta":{"content":"nested deeper"}}]}})",
        R"({"choices":[{"x":{"delta":{"content":"nested deeper"}}}]})",
        R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"ok","refusal":null},"logprobs":null}],"id":"c","object":"chunk","created":1,"usage":{"total":[1,2,{"a":"b"}]}})",
        calls(R"({"index":2,"id":"a","function":{"name":"n","arguments":"{}"}})"),
        calls(R"({"index":-3,"function":{"name":"neg"}})"),
        calls(R"({"index":9223372036854775807,"function":{"name":"max"}})"),
        calls(R"({"index":9223372036854775808,"function":{"name":"over"}})"),
        calls(R"({"index":18446744073709551616,"function":{"name":"float"}})"),
        calls(R"({"index":1.0,"function":{"name":"f"}},{"index":1e2,"function":{"name":"g"}})"),
        calls(R"({"index":"1","function":{"name":"s"}},{"index":true,"function":{"name":"b"}})"),
        calls(R"({"index":[3],"function":{"name":"arr"}},{"index":{"i":3},"function":{"name":"obj"}})"),
        calls(R"({"index":1,"index":null,"function":{"name":"dup"}})"),
        calls(R"({"index":null,"index":4,"function":{"name":"dup"}})"),
        calls(R"({"id":"a","id":7,"function":{"name":"n"}})"),
        calls(R"({"id":7,"id":"b","function":{"name":"n"}})"),
        calls(R"({"function":{"name":"a"},"function":7})"),
        calls(R"({"function":7,"function":{"name":"b"}})"),
        calls(R"({"function":{"name":"a","name":null,"arguments":"x","arguments":"y"}})"),
        calls(R"({"function":{"arguments":"only"}},{"index":1})"),
        calls(R"({"function":{"name":{"n":"x"}}})"),
        calls(R"({"function":{"name":"a"}},3)"),
        calls(R"({"function":{"name":"a"}},[])"),
        delta(R"("tool_calls":[{"id":"a","function":{"name":"n"}}],"tool_calls":[3])"),
        delta(R"("tool_calls":[3],"tool_calls":[{"id":"b","function":{"name":"m"}}])"),
        delta(R"("tool_calls":{"index":0})"),
        delta(R"("content":"d","x":)" + nested(124)),
        delta(R"("content":"d","x":)" + nested(125)),
        R"({"choices":[{"delta":{"content":"a"}}]} x)",
        R"({"choices":[{"delta":{"content":"a"}}]}{})",
        R"({"choices":[{"delta":{"content":"a"}}],})",
        R"({"choices":[{"delta":{"content":"a\ud800"}}]})",
        "{\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}",
        R"(/* c */ {"choices":[{"delta":{"content":"a"}}]})",
        R"({"choices":[{"delta":{"content":"big","n":1e999}}]})",
        "[]", "\"s\"", "3", "null", "", "{}",
    };
    for (const auto& payload : payloads) {
        HostAgentChatCompletionsRoundState direct;
        HostAgentChatCompletionsRoundState expected;
        EXPECT_TRUE(ChatProvider::parseChatCompletionsChunk("data: " + payload, direct, {})) << payload;
        readRoundThroughTree(payload, expected);
        EXPECT_EQ(describe(direct), describe(expected)) << payload;
    }
}

TEST_F(HostAgentChatCompletionsProviderTests, OnlyDataLinesCountAndDoneEndsReading) {
    HostAgentChatCompletionsRoundState state;
    const auto job = deltaSink();
    EXPECT_TRUE(ChatProvider::parseChatCompletionsChunk("event: data: [DONE]", state, job));
    EXPECT_TRUE(ChatProvider::parseChatCompletionsChunk("Data: [DONE]", state, job));
    EXPECT_TRUE(ChatProvider::parseChatCompletionsChunk(R"(data:	{"choices":[{"delta":{"content":""}}]} )", state, job));
    EXPECT_TRUE(ChatProvider::parseChatCompletionsChunk(R"(data:{"choices":[{"delta":{"content":"x"}}]})", state, job));
    EXPECT_FALSE(ChatProvider::parseChatCompletionsChunk("data: \t[DONE] ", state, job));
    EXPECT_EQ(state.text, "x");
    EXPECT_THAT(deltasOf(*job), ElementsAre("x"));
}

TEST_F(HostAgentChatCompletionsProviderTests, AnErrorStatusFailsWithTheBodyAndIsAskedOnce) {
    struct Case {
        Json reply;
        std::int64_t code;
        std::string message;
    };
    const std::vector<Case> cases{
        {{{"status", 401}, {"body", "bad key: "}, {"echo_authorization", true}}, 401, "API 401: bad key: Bearer  sk-secret "},
        {{{"status", 403}, {"body", "forbidden"}, {"framing", "close"}}, 403, "API 403: forbidden"},
        {{{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"body", "slow down"}}, 429, "API 429: slow down"},
        {{{"status", 500}, {"body_hex", "6f6bfffe"}}, 500, "API 500: "},
        {{{"status", 302}, {"headers", {{"Location", "http://elsewhere.example/"}}}}, 302, "API 302: "},
    };
    int requests = 0;
    for (const auto& c : cases) {
        const Error error = failure(c.reply);
        EXPECT_EQ(error.domain(), "HostAgent");
        EXPECT_EQ(error.code(), c.code);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(standIn_.requests().size(), static_cast<std::size_t>(++requests)) << c.message;
    }
}

TEST_F(HostAgentChatCompletionsProviderTests, AnErrorBodyKeepsItsFirstSixtyFourKibibytesOfWholeCharacters) {
    // "é" is two bytes; 65535 bytes of "a" put the limit inside the first one.
    const std::string body = std::string(65535, 'a') + "ééé" + std::string(100000, 'b');
    const Error error = failure({{"status", 400}, {"body", body}});
    EXPECT_EQ(error.message(), "API 400: " + std::string(65535, 'a'));
}

TEST_F(HostAgentChatCompletionsProviderTests, BrokenTransfersFailWithTheTransportError) {
    idle_ = std::chrono::milliseconds(300);
    for (const Json& reply : {Json{{"pieces", {"data: {}\n"}}, {"stall", true}},
                              Json{{"pieces", {"data: {}\n"}}, {"close_mid_chunk", true}}}) {
        standIn_.script(Json::array({reply}));
        EXPECT_THROW(round(), HTTPError) << reply.dump();
    }
}

TEST_F(HostAgentChatCompletionsProviderTests, AnEndlessAnswerFailsAtSixteenMebibytes) {
    const std::string delta(60000, 'x');
    const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + delta + "\"}}]}\n";
    standIn_.script(Json::array({{{"endless", line}}}));
    try {
        round();
        ADD_FAILURE() << "an endless answer ended";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "The model's answer is longer than 16 MiB");
    }
    EXPECT_EQ(deltasOf(*job_).size(), HostAgentModelStream::maximumAnswerBytes / delta.size());
    EXPECT_TRUE(standIn_.waitClosed(0));
}

TEST_F(HostAgentChatCompletionsProviderTests, ACancelMidStreamAbortsTheTransfer) {
    standIn_.script(Json::array({{{"pieces", {eventStream({kShortChatStream[0]})}}, {"stall", true}}}));
    std::stop_source stop;
    std::thread canceller([&] {
        // Cancel once the first fragment has been shown.
        while (deltasOf(*job_).empty()) std::this_thread::yield();
        stop.request_stop();
    });
    try {
        round(Json::array(), stop.get_token());
        ADD_FAILURE() << "the round ended normally";
    } catch (const HTTPError& error) {
        EXPECT_STREQ(error.what(), "Cancelled");
    }
    canceller.join();
    EXPECT_TRUE(standIn_.waitClosed(0));
}

}  // namespace
}  // namespace velto::test
