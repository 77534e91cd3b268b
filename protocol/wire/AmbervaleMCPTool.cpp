#include "protocol/wire/AmbervaleMCPTool.hpp"

#include <utility>

#include "protocol/wire/AmbervaleMCPServer.hpp"
#include "protocol/wire/JSONFields.hpp"

namespace velto {

AmbervaleMCPTool::AmbervaleMCPTool(std::string serverId, std::string serverName, std::string name,
                                   std::string summary, std::string inputSchemaJSON,
                                   std::optional<std::string> namespacedName)
    : serverId(std::move(serverId)),
      serverName(std::move(serverName)),
      name(std::move(name)),
      summary(std::move(summary)),
      inputSchemaJSON(std::move(inputSchemaJSON)) {
    if (namespacedName && !namespacedName->empty()) {
        this->namespacedName = std::move(*namespacedName);
    } else {
        this->namespacedName = AmbervaleMCPServer::toolNamespace(this->serverName) + "." + this->name;
    }
}

Json AmbervaleMCPTool::toJSON() const {
    return JSONFieldWriter()
        .string("serverId", serverId)
        .string("serverName", serverName)
        .string("name", name)
        .string("summary", summary)
        .string("inputSchemaJSON", inputSchemaJSON)
        .string("namespacedName", namespacedName)
        .take();
}

AmbervaleMCPTool AmbervaleMCPTool::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleMCPTool");
    AmbervaleMCPTool tool;
    tool.serverId = in.string("serverId");
    tool.serverName = in.string("serverName");
    tool.name = in.string("name");
    tool.summary = in.string("summary");
    tool.inputSchemaJSON = in.string("inputSchemaJSON");
    tool.namespacedName = in.string("namespacedName");
    return tool;
}

}  // namespace velto
