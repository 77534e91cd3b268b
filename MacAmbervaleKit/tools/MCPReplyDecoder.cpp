#include "MacAmbervaleKit/tools/MCPReplyDecoder.hpp"

#include <cmath>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

const Json* objectMember(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && value->is_object() ? value : nullptr;
}

std::optional<std::string> textMember(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

bool isArrayOfObjects(const Json* value) {
    if (!value || !value->is_array()) return false;
    for (const auto& element : *value) {
        if (!element.is_object()) return false;
    }
    return true;
}

std::optional<std::string> indented(const Json& value) {
    try {
        return writeStoredJSON(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The "text" (else "content") texts of the content elements, joined by line feeds.
std::string contentText(const Json& content) {
    std::string joined;
    bool first = true;
    for (const auto& element : content) {
        auto piece = textMember(element, "text");
        if (!piece) piece = textMember(element, "content");
        if (!piece) continue;
        if (!first) joined += '\n';
        joined += *piece;
        first = false;
    }
    return joined;
}

std::string resultText(const Json& result) {
    const Json* content = member(result, "content");
    if (isArrayOfObjects(content)) {
        std::string text = contentText(*content);
        if (!text.empty()) return text;
    }
    const Json* structured = member(result, "structuredContent");
    if (structured && (structured->is_object() || structured->is_array())) {
        if (auto text = indented(*structured)) return *text;
    }
    if (auto text = indented(result)) return *text;
    return "(empty MCP result)";
}

}  // namespace

std::optional<AmbervaleMCPTool> MCPReplyDecoder::decodeTool(const Json& entry, const AmbervaleMCPServer& server) {
    const auto name = textMember(entry, "name");
    if (!name || name->empty()) return std::nullopt;
    const auto description = textMember(entry, "description");
    const std::string summary = description ? UnicodeText::trimmed(*description) : "MCP tool from " + server.name;
    const Json* schema = objectMember(entry, "inputSchema");
    std::string schemaText;
    try {
        schemaText = writeCompactJSON(schema ? *schema : Json{{"type", "object"}, {"properties", Json::object()}});
    } catch (const std::exception&) {
        schemaText = "{}";
    }
    return AmbervaleMCPTool(server.id, server.name, *name, summary, schemaText);
}

std::vector<AmbervaleMCPTool> MCPReplyDecoder::decodeToolsList(const AmbervaleMCPServer& server, const Json& reply) {
    if (const Json* error = objectMember(reply, "error")) {
        const std::string message = textMember(*error, "message").value_or("tools/list failed");
        AmbervaleFileLogger::logLine("mcp tools/list error " + server.name + ": " + message, "mcp");
        return {};
    }
    std::vector<AmbervaleMCPTool> tools;
    const Json* result = objectMember(reply, "result");
    const Json* entries = result ? member(*result, "tools") : nullptr;
    if (!isArrayOfObjects(entries)) return tools;
    for (const auto& entry : *entries) {
        if (auto tool = decodeTool(entry, server)) tools.push_back(std::move(*tool));
    }
    return tools;
}

AmbervaleMCPCallResult MCPReplyDecoder::decodeToolsCall(const Json& reply) {
    if (const Json* error = objectMember(reply, "error")) {
        return AmbervaleMCPCallResult{false, textMember(*error, "message").value_or("MCP call failed"), true};
    }
    if (const Json* result = objectMember(reply, "result")) {
        const Json* flag = member(*result, "isError");
        const bool isError = flag && flag->is_boolean() && flag->get<bool>();
        return AmbervaleMCPCallResult{!isError, resultText(*result), isError};
    }
    return AmbervaleMCPCallResult{true, writeCompactJSON(reply), false};
}

bool MCPReplyDecoder::matchesID(const Json& message, std::int64_t id) {
    const Json* value = member(message, "id");
    if (!value) return false;
    if (value->is_number_integer()) return value->get<std::int64_t>() == id;
    if (value->is_number_unsigned()) return id >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
    if (value->is_number_float()) {
        const double number = std::trunc(value->get<double>());
        // 2^63 itself is already outside; below -2^63 too.
        if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) return false;
        return static_cast<std::int64_t>(number) == id;
    }
    if (value->is_string()) return value->get<std::string>() == std::to_string(id);
    return false;
}

bool MCPReplyDecoder::isNotification(const Json& message) {
    const Json* method = member(message, "method");
    return method && method->is_string() && !member(message, "id");
}

}  // namespace velto
