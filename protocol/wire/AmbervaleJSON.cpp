#include "protocol/wire/AmbervaleJSON.hpp"

#include <cmath>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONFields.hpp"

namespace velto {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr std::uint64_t kInt64MaxMagnitude = 9223372036854775808ULL;  // |INT64_MIN|

// Optional sign followed by one or more ASCII digits, in base 10, within 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (kInt64MaxMagnitude - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude == kInt64MaxMagnitude) return std::nullopt;
    if (negative) return static_cast<std::int64_t>(0 - magnitude);
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::string> AmbervaleJSON::stringValue() const {
    if (auto* s = std::get_if<std::string>(&value_)) return *s;
    return std::nullopt;
}

std::optional<std::int64_t> AmbervaleJSON::intValue() const {
    if (auto* s = std::get_if<std::string>(&value_)) return parseDecimal(*s);
    if (auto* d = std::get_if<double>(&value_)) {
        if (!std::isfinite(*d) || *d < -kTwoTo63 || *d >= kTwoTo63) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(*d));
    }
    return std::nullopt;
}

std::optional<AmbervaleJSON::Object> AmbervaleJSON::objectValue() const {
    if (auto* o = std::get_if<Object>(&value_)) return *o;
    return std::nullopt;
}

std::optional<AmbervaleJSON::Array> AmbervaleJSON::arrayValue() const {
    if (auto* a = std::get_if<Array>(&value_)) return *a;
    return std::nullopt;
}

std::optional<bool> AmbervaleJSON::boolValue() const {
    if (auto* b = std::get_if<bool>(&value_)) return *b;
    return std::nullopt;
}

std::optional<double> AmbervaleJSON::numberValue() const {
    if (auto* d = std::get_if<double>(&value_)) return *d;
    return std::nullopt;
}

const AmbervaleJSON* AmbervaleJSON::member(std::string_view key) const {
    auto* o = std::get_if<Object>(&value_);
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

Json AmbervaleJSON::toJSON() const {
    switch (kind()) {
    case Kind::boolean: return Json(std::get<bool>(value_));
    case Kind::number: return jsonNumber(std::get<double>(value_));
    case Kind::string: return Json(std::get<std::string>(value_));
    case Kind::array: {
        Json out = Json::array();
        for (const auto& element : std::get<Array>(value_)) out.push_back(element.toJSON());
        return out;
    }
    case Kind::object: {
        Json out = Json::object();
        for (const auto& [key, member] : std::get<Object>(value_)) out[key] = member.toJSON();
        return out;
    }
    case Kind::null: return Json(nullptr);
    }
    return Json(nullptr);
}

AmbervaleJSON AmbervaleJSON::fromJSON(const Json& json) {
    switch (json.type()) {
    case Json::value_t::null: return null();
    case Json::value_t::boolean: return AmbervaleJSON(json.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return AmbervaleJSON(json.get<double>());
    case Json::value_t::string: return AmbervaleJSON(json.get<std::string>());
    case Json::value_t::array: {
        Array elements;
        elements.reserve(json.size());
        for (const Json& element : json) elements.push_back(fromJSON(element));
        return AmbervaleJSON(std::move(elements));
    }
    case Json::value_t::object: {
        Object members;
        for (const auto& [key, member] : json.items()) members.emplace(key, fromJSON(member));
        return AmbervaleJSON(std::move(members));
    }
    default: throw DecodingError("Unsupported JSON");
    }
}

std::string AmbervaleJSON::serialized() const { return writeCompactJSON(toJSON()); }

AmbervaleJSON AmbervaleJSON::parse(std::string_view text) { return fromJSON(parseJSON(text)); }

}  // namespace velto
