#include "protocol/wire/AmbervaleMCPTool.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullMCPTool =
    R"({"serverId":"srv-1","serverName":"My Tools","name":"search","summary":"Searches the docs",)"
    R"("inputSchemaJSON":"{\"type\":\"object\",\"properties\":{}}","namespacedName":"mcp.my-tools.search"})";

TEST(AmbervaleMCPTool, NamespacedNames) {
    struct Case {
        std::string serverName;
        std::string name;
        std::optional<std::string> given;
        std::string expected;
    };
    const Case cases[] = {
        {"My Tools", "search", std::nullopt, "mcp.my-tools.search"},
        {"My Tools", "search", "", "mcp.my-tools.search"},
        {"Docs", "Search", std::nullopt, "mcp.docs.Search"},  // the tool name keeps its case
        {"Two  Blanks", "x", std::nullopt, "mcp.two--blanks.x"},
        {"With\tTab", "T", std::nullopt, "mcp.with\ttab.T"},
        {"My Tools", "search", "custom.name", "custom.name"},
        {"My Tools", "search", " ", " "},
        {"", "", std::nullopt, "mcp.."},
    };
    for (const Case& c : cases) {
        const AmbervaleMCPTool tool("srv", c.serverName, c.name, "summary", "{}", c.given);
        EXPECT_EQ(tool.namespacedName, c.expected) << c.serverName << " / " << c.name;
        EXPECT_EQ(tool.id(), c.expected);
        EXPECT_EQ(tool.serverName, c.serverName);
        EXPECT_EQ(tool.name, c.name);
    }
}

TEST(AmbervaleMCPTool, ReadingTakesTheNamespacedNameAsItIs) {
    for (const char* given : {"", "MCP.Other.Name", "mcp.my-tools.search"}) {
        Json json = parseJSON(kFullMCPTool);
        json["namespacedName"] = given;
        EXPECT_EQ(AmbervaleMCPTool::fromJSON(json).namespacedName, given);
        EXPECT_EQ(AmbervaleMCPTool::fromJSON(json).toJSON(), json);
    }
}

TEST(AmbervaleMCPTool, PeerJSONRoundTrips) { test::expectRoundTrip<AmbervaleMCPTool>(kFullMCPTool); }

TEST(AmbervaleMCPTool, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleMCPTool>(
        kFullMCPTool, {"serverId", "serverName", "name", "summary", "inputSchemaJSON", "namespacedName"});
}

TEST(AmbervaleMCPTool, InputSchemaTravelsAsTextNotAsAnObject) {
    Json json = parseJSON(kFullMCPTool);
    EXPECT_TRUE(json["inputSchemaJSON"].is_string());
    json["inputSchemaJSON"] = Json::object({{"type", "object"}});
    EXPECT_THROW(AmbervaleMCPTool::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
