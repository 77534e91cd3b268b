#include "MacAmbervaleKit/hostagent/HostAgentArguments.hpp"

#include <cmath>
#include <exception>

#include "protocol/wire/UnicodeText.hpp"

namespace velto {

HostAgentArguments::HostAgentArguments(std::string_view argumentsJSON) {
    try {
        object_ = parseJSON(argumentsJSON);
    } catch (const std::exception&) {
        object_ = nullptr;
    }
    if (!object_.is_object()) object_ = Json::object();
}

const Json& HostAgentArguments::value(std::string_view name) const {
    static const Json absent;
    const auto found = object_.find(name);
    return found == object_.end() ? absent : *found;
}

std::string HostAgentArguments::text(std::string_view name, const std::string& fallback) const {
    const Json& found = value(name);
    return found.is_string() ? found.get<std::string>() : fallback;
}

std::int64_t HostAgentArguments::wholeNumber(std::string_view name, std::int64_t fallback) const {
    const Json& found = value(name);
    if (found.is_number_integer()) return found.get<std::int64_t>();
    if (found.is_number_float()) {
        const double number = found.get<double>();
        // Beyond ±2^63 a double no longer converts; such a limit is clamped anyway.
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9.0e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    return fallback;
}

bool HostAgentArguments::flag(std::string_view name) const {
    const Json& found = value(name);
    if (found.is_boolean()) return found.get<bool>();
    if (found.is_number()) return found.get<double>() != 0;
    if (found.is_string()) {
        const std::string word = UnicodeText::lowercased(found.get<std::string>());
        return word == "1" || word == "true" || word == "yes";
    }
    return false;
}

}  // namespace velto
