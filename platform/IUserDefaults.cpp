#include "platform/IUserDefaults.hpp"

#include <cmath>
#include <limits>

#include "protocol/wire/JSONFields.hpp"

namespace velto {

std::optional<std::string> IUserDefaults::string(const std::string& key) const {
    auto stored = value(key);
    if (!stored || !stored->is_string()) return std::nullopt;
    return stored->get<std::string>();
}

std::optional<bool> IUserDefaults::boolean(const std::string& key) const {
    auto stored = value(key);
    if (!stored || !stored->is_boolean()) return std::nullopt;
    return stored->get<bool>();
}

std::optional<std::int64_t> IUserDefaults::integer(const std::string& key) const {
    auto stored = value(key);
    if (!stored) return std::nullopt;
    if (stored->is_number_unsigned()) {
        auto n = stored->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (stored->is_number_integer()) return stored->get<std::int64_t>();
    if (stored->is_number_float()) {
        double d = stored->get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> IUserDefaults::number(const std::string& key) const {
    auto stored = value(key);
    if (!stored || !stored->is_number()) return std::nullopt;
    return stored->get<double>();
}

std::optional<std::vector<std::string>> IUserDefaults::strings(const std::string& key) const {
    auto stored = value(key);
    if (!stored || !stored->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(stored->size());
    for (const Json& element : *stored) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

void IUserDefaults::setString(const std::string& key, std::string_view value) { setValue(key, Json(value)); }

void IUserDefaults::setBool(const std::string& key, bool value) { setValue(key, Json(value)); }

void IUserDefaults::setInteger(const std::string& key, std::int64_t value) { setValue(key, Json(value)); }

void IUserDefaults::setNumber(const std::string& key, double value) {
    if (!std::isfinite(value)) throw UserDefaultsError(1, "setting " + key + " cannot hold a non-finite number");
    setValue(key, jsonNumber(value));
}

void IUserDefaults::setStrings(const std::string& key, const std::vector<std::string>& value) {
    setValue(key, Json(value));
}

}  // namespace velto
