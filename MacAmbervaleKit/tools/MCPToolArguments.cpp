#include "MacAmbervaleKit/tools/MCPToolArguments.hpp"

#include <exception>

namespace velto {
namespace {

bool isContainer(const Json& value) { return value.is_object() || value.is_array(); }

}  // namespace

MCPToolArguments::MCPToolArguments(const std::string& text) : text_("{}") {
    try {
        const Json value = parseJSON(text);
        if (isContainer(value)) text_ = writeCompactJSON(value);
    } catch (const std::exception&) {
    }
}

MCPToolArguments::MCPToolArguments(const Json& value)
    : text_(isContainer(value) ? writeCompactJSON(value) : std::string("{}")) {}

}  // namespace velto
