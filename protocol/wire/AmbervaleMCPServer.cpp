#include "protocol/wire/AmbervaleMCPServer.hpp"

#include <algorithm>

#include "protocol/wire/JSONFields.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

std::string AmbervaleMCPServer::toolNamespace(std::string_view serverName) {
    // Published tool names must match the ones other hosts derive, so only
    // U+0020 becomes a dash; tabs and other white space stay as they are.
    std::string lowered = UnicodeText::lowercased(serverName);
    std::replace(lowered.begin(), lowered.end(), ' ', '-');
    return "mcp." + lowered;
}

std::string AmbervaleMCPServer::toolNamespace() const { return toolNamespace(name); }

Json AmbervaleMCPServer::toJSON(JSONDateStyle style) const {
    return JSONFieldWriter()
        .string("id", id)
        .string("name", name)
        .string("command", command)
        .strings("args", args)
        .strings("envKeys", envKeys)
        .boolean("enabled", enabled)
        .string("trustLevel", trustLevel)
        .date("updatedAt", updatedAt, style)
        .take();
}

AmbervaleMCPServer AmbervaleMCPServer::fromJSON(const Json& json, JSONDateStyle style) {
    JSONFieldReader in(json, "AmbervaleMCPServer");
    return AmbervaleMCPServer{in.string("id"),         in.string("name"),       in.string("command"),
                              in.strings("args"),      in.strings("envKeys"),   in.boolean("enabled"),
                              in.string("trustLevel"), in.date("updatedAt", style)};
}

}  // namespace velto
