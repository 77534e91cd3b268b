#include "MacAmbervaleKit/tools/MCPReplyDecoder.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/tools/MCPSessions.hpp"
#include "MacAmbervaleKit/tools/MCPStandardErrorLog.hpp"
#include "support/LogCapture.hpp"

namespace velto {
namespace {

AmbervaleMCPServer namedServer(const std::string& name = "My Server") {
    AmbervaleMCPServer s;
    s.id = "s1";
    s.name = name;
    return s;
}

Json json(const char* text) { return Json::parse(text); }

TEST(MCPReplyDecoder, ToolsListDecodesEntriesInOrderAndLeavesOutNamelessOnes) {
    const auto tools = MCPReplyDecoder::decodeToolsList(namedServer(), json(R"({"result":{"tools":[
        {"name":"read","description":"  Reads a file\n","inputSchema":{"type":"object","required":["path"]}},
        {"description":"no name"},
        {"name":""},
        {"name":"write"}]}})"));
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].namespacedName, "mcp.my-server.read");
    EXPECT_EQ(tools[0].summary, "Reads a file");
    EXPECT_EQ(tools[0].inputSchemaJSON, R"({"required":["path"],"type":"object"})");
    EXPECT_EQ(tools[0].serverId, "s1");
    EXPECT_EQ(tools[1].name, "write");
    EXPECT_EQ(tools[1].summary, "MCP tool from My Server");
    EXPECT_EQ(tools[1].inputSchemaJSON, R"({"properties":{},"type":"object"})");
}

TEST(MCPReplyDecoder, ToolsListErrorIsLoggedAndGivesNoTools) {
    test::LogCapture log;
    EXPECT_TRUE(MCPReplyDecoder::decodeToolsList(namedServer("Files"), json(R"({"error":{"code":-1}})")).empty());
    EXPECT_TRUE(log.contains("mcp tools/list error Files: tools/list failed"));
}

TEST(MCPReplyDecoder, ToolsListWithoutAListOfObjectsGivesNothingSilently) {
    test::LogCapture log;
    for (const char* reply : {R"({"result":{}})", R"({"result":{"tools":[{"name":"a"},1]}})",
                              R"({"error":"text","result":{"tools":"x"}})", R"({})"}) {
        EXPECT_TRUE(MCPReplyDecoder::decodeToolsList(namedServer(), json(reply)).empty()) << reply;
    }
    EXPECT_FALSE(log.contains("tools/list error"));
}

struct CallCase {
    const char* reply;
    AmbervaleMCPCallResult expected;
};

class MCPToolsCallCases : public ::testing::TestWithParam<CallCase> {};

TEST_P(MCPToolsCallCases, GivesTheResult) {
    EXPECT_EQ(MCPReplyDecoder::decodeToolsCall(json(GetParam().reply)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MCPToolsCallCases,
    ::testing::Values(
        CallCase{R"({"result":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}})",
                 {true, "a\nb", false}},
        CallCase{R"({"result":{"content":[{"content":"c"}]}})", {true, "c", false}},
        CallCase{R"({"result":{"isError":true,"content":[{"type":"text","text":"boom"}]}})", {false, "boom", true}},
        CallCase{R"({"result":{"isError":"yes","content":[{"text":"t"}]}})", {true, "t", false}},
        CallCase{R"({"result":{"content":[],"structuredContent":{"k":1}}})", {true, "{\n  \"k\": 1\n}", false}},
        CallCase{R"({"result":{"content":[],"structuredContent":"bare"}})",
                 {true, "{\n  \"content\": [],\n  \"structuredContent\": \"bare\"\n}", false}},
        CallCase{R"({"result":{"content":["not an object"]}})", {true, "{\n  \"content\": [\n    \"not an object\"\n  ]\n}", false}},
        CallCase{R"({"error":{"code":-32601,"message":"Unknown tool"}})", {false, "Unknown tool", true}},
        CallCase{R"({"error":{"code":-32601}})", {false, "MCP call failed", true}},
        CallCase{R"({"jsonrpc":"2.0","id":4})", {true, R"({"id":4,"jsonrpc":"2.0"})", false}}));

struct IDCase {
    const char* message;
    bool matches;
};

class MCPReplyIDCases : public ::testing::TestWithParam<IDCase> {};

TEST_P(MCPReplyIDCases, MatchesRequestThree) {
    EXPECT_EQ(MCPReplyDecoder::matchesID(json(GetParam().message), 3), GetParam().matches) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(Ids, MCPReplyIDCases,
                         ::testing::Values(IDCase{R"({"id":3})", true}, IDCase{R"({"id":"3"})", true},
                                           IDCase{R"({"id":3.0})", true}, IDCase{R"({"id":3.9})", true},
                                           IDCase{R"({"id":" 3"})", false}, IDCase{R"({"id":1e300})", false},
                                           IDCase{R"({"id":-1e300})", false}, IDCase{R"({"id":4})", false},
                                           IDCase{R"({"id":null})", false}, IDCase{R"({"id":[3]})", false},
                                           IDCase{R"({"id":{"n":3}})", false}, IDCase{R"({"result":{}})", false}));

TEST(MCPReplyDecoder, NotificationIsATextMethodWithoutAnId) {
    EXPECT_TRUE(MCPReplyDecoder::isNotification(json(R"({"method":"notifications/progress"})")));
    EXPECT_FALSE(MCPReplyDecoder::isNotification(json(R"({"method":"ping","id":1})")));
    EXPECT_FALSE(MCPReplyDecoder::isNotification(json(R"({"method":5})")));
}

TEST(MCPCommandLine, QuotesEveryWordAndItsQuotes) {
    EXPECT_EQ(MCPSessions::commandLine("npx", {"-y", "it's"}), R"('npx' '-y' 'it'\''s')");
    EXPECT_EQ(MCPSessions::commandLine("npx", {}), "'npx'");
    EXPECT_EQ(MCPSessions::commandLine("my tool", {"$(rm -rf ~)", "a;b"}), R"('my tool' '$(rm -rf ~)' 'a;b')");
}

TEST(MCPStandardError, SecretsAreRedactedLongestFirst) {
    EXPECT_EQ(MCPStandardErrorLog::redacted("key=abc123 short=abc again abc123", {"abc", "abc123", ""}),
              "key=<redacted> short=<redacted> again <redacted>");
}

}  // namespace
}  // namespace velto
