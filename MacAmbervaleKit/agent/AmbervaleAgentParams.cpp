#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"

#include "protocol/wire/Error.hpp"

namespace velto {

const AmbervaleJSON* AmbervaleAgentParams::param(std::string_view name) const {
    if (!request_.params) return nullptr;
    auto member = request_.params->find(name);
    return member == request_.params->end() ? nullptr : &member->second;
}

std::optional<std::string> AmbervaleAgentParams::string(std::string_view name) const {
    const AmbervaleJSON* value = param(name);
    return value ? value->stringValue() : std::nullopt;
}

std::optional<std::int64_t> AmbervaleAgentParams::integer(std::string_view name) const {
    const AmbervaleJSON* value = param(name);
    return value ? value->intValue() : std::nullopt;
}

std::optional<std::int64_t> AmbervaleAgentParams::numberInteger(std::string_view name) const {
    const AmbervaleJSON* value = param(name);
    if (!value || value->kind() != AmbervaleJSON::Kind::number) return std::nullopt;
    return value->intValue();
}

std::optional<bool> AmbervaleAgentParams::boolean(std::string_view name) const {
    const AmbervaleJSON* value = param(name);
    return value ? value->boolValue() : std::nullopt;
}

std::vector<std::string> AmbervaleAgentParams::stringElements(std::string_view name) const {
    std::vector<std::string> elements;
    const AmbervaleJSON* value = param(name);
    const auto array = value ? value->arrayValue() : std::nullopt;
    if (!array) return elements;
    for (const auto& element : *array) {
        if (auto text = element.stringValue()) elements.push_back(std::move(*text));
    }
    return elements;
}

void AmbervaleAgentParams::refuse(const std::string& message) { throw Error("AmbervaleAgent", -32602, message); }

}  // namespace velto
