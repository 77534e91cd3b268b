#include "protocol/wire/AmbervaleMCPServer.hpp"

#include <gtest/gtest.h>

#include "ListKeyChecks.hpp"
#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullMCPServer =
    R"({"id":"srv-1","name":"My Tools","command":"/usr/local/bin/npx","args":["-y","@example/mcp"],)"
    R"("envKeys":["API_TOKEN","REGION"],"enabled":true,"trustLevel":"workspace","updatedAt":"2026-05-06T07:08:09Z"})";

TEST(AmbervaleMCPServer, ToolNamespaces) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"My Tools", "mcp.my-tools"},
        {"Docs", "mcp.docs"},
        {"a  b", "mcp.a--b"},
        {" edge ", "mcp.-edge-"},
        {"Tab\tKept", "mcp.tab\tkept"},
        {"No\u00A0Break", "mcp.no\u00A0break"},  // only U+0020 becomes a dash
        {"\u00C4RGER \u03A9", "mcp.\u00E4rger-\u03C9"},
        {"\u0130ZM\u0130R", "mcp.i\u0307zmi\u0307r"},  // full lower-case mapping of I with dot above
        {"already-lower.x", "mcp.already-lower.x"},
        {"", "mcp."},
    };
    for (const Case& c : cases) {
        AmbervaleMCPServer server;
        server.name = c.name;
        EXPECT_EQ(server.toolNamespace(), c.expected) << c.name;
        EXPECT_EQ(AmbervaleMCPServer::toolNamespace(c.name), c.expected) << c.name;
    }
}

TEST(AmbervaleMCPServer, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMCPServer>(kFullMCPServer);
    test::expectRoundTrip<AmbervaleMCPServer>(
        R"({"id":"","name":"","command":"","args":[],"envKeys":[],"enabled":false,"trustLevel":"",)"
        R"("updatedAt":"2026-05-06T07:08:09Z"})");
}

TEST(AmbervaleMCPServer, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleMCPServer>(kFullMCPServer, {"id", "name", "command", "enabled", "trustLevel", "updatedAt"});
    test::expectRequiredListKeys<AmbervaleMCPServer>(kFullMCPServer, {"args", "envKeys"});
}

}  // namespace
}  // namespace velto
