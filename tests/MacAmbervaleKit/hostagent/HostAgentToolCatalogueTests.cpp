#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "MacAmbervaleKit/hostagent/HostAgentToolCatalogue.hpp"

namespace velto::test {
namespace {

Json golden() {
    std::ifstream file(std::string(VELTO_SOURCE_DIR) + "/tests/MacAmbervaleKit/hostagent/golden/tool_catalogue.json");
    std::stringstream text;
    text << file.rdbuf();
    return Json::parse(text.str());
}

TEST(HostAgentToolCatalogue, TheBuiltInToolsMatchTheGoldenList) {
    EXPECT_EQ(HostAgentToolCatalogue::toolSchemas(), golden());
}

TEST(HostAgentToolCatalogue, AnEmptySchemaHasEmptyPropertiesAndNoRequired) {
    const Json made = HostAgentToolCatalogue::toolSchema("n", "d", {}, {});
    EXPECT_EQ(made["function"]["parameters"], Json::parse(R"({"type": "object", "properties": {}})"));
}

TEST(HostAgentToolCatalogue, AnMCPToolKeepsAnObjectOrArraySchemaAndReplacesAnythingElse) {
    const Json empty = Json::parse(R"({"type": "object", "properties": {}})");
    struct Case {
        std::string schemaText;
        Json expected;
    };
    const std::vector<Case> cases{
        {"", empty},
        {"not json", empty},
        {R"("a string")", empty},
        {R"([1, 2])", Json::parse("[1, 2]")},
        {R"({"type": "object", "properties": {"x": {"type": "string"}}, "additionalProperties": false})",
         Json::parse(R"({"type": "object", "properties": {"x": {"type": "string"}}, "additionalProperties": false})")},
    };
    for (const auto& c : cases) {
        const AmbervaleMCPTool tool("srv-id", "srv", "echo", "Echoes", c.schemaText, "mcp.srv.echo");
        const Json definition = HostAgentToolCatalogue::mcpToolDefinition(tool);
        EXPECT_EQ(definition["type"], "function");
        EXPECT_EQ(definition["function"]["name"], "mcp.srv.echo");
        EXPECT_EQ(definition["function"]["description"], "Echoes");
        EXPECT_EQ(definition["function"]["parameters"], c.expected) << c.schemaText;
    }
}

}  // namespace
}  // namespace velto::test
