#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleMCPCallResult.hpp"
#include "protocol/wire/AmbervaleMCPServer.hpp"
#include "protocol/wire/AmbervaleMCPTool.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// What an MCP server's replies mean to the host: the tools of a "tools/list"
// reply, the result of a "tools/call" reply, and whether a reply answers a
// request. The proxy and the host agent read replies only through these, and
// none of them fails: a server's odd reply becomes an empty list or a text.
class MCPReplyDecoder {
public:
    // One "tools/list" entry as a tool; none without a non-empty text "name".
    static std::optional<AmbervaleMCPTool> decodeTool(const Json& entry, const AmbervaleMCPServer& server);
    // The tools of a reply in order; an "error" object is logged (category
    // "mcp") and gives none.
    static std::vector<AmbervaleMCPTool> decodeToolsList(const AmbervaleMCPServer& server, const Json& reply);
    static AmbervaleMCPCallResult decodeToolsCall(const Json& reply);

    // Whether a message's "id" answers request `id`: a number that truncates
    // to it (none outside 64 bits does) or its decimal text.
    static bool matchesID(const Json& message, std::int64_t id);
    // A server's notification: a text "method" and no "id".
    static bool isNotification(const Json& message);
};

}  // namespace velto
