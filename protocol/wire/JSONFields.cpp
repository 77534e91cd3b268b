#include "protocol/wire/JSONFields.hpp"

#include <cmath>
#include <limits>

namespace velto {
namespace {

constexpr double kTwoTo53 = 9007199254740992.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

std::optional<std::int64_t> asInteger(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < -kTwoTo63 || d >= kTwoTo63) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

Json jsonNumber(double value) {
    if (!std::isfinite(value)) throw EncodingError("a non-finite number has no JSON form");
    if (value == std::trunc(value) && std::fabs(value) <= kTwoTo53) {
        return Json(static_cast<std::int64_t>(value));
    }
    return Json(value);
}

JSONFieldReader::JSONFieldReader(const Json& object, std::string record)
    : object_(object), record_(std::move(record)) {
    if (!object_.is_object()) throw DecodingError(record_ + ": expected a JSON object");
}

void JSONFieldReader::fail(std::string_view key, std::string_view problem) const {
    throw DecodingError(record_ + ": key \"" + std::string(key) + "\" " + std::string(problem));
}

const Json* JSONFieldReader::find(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

bool JSONFieldReader::has(std::string_view key) const { return find(key) != nullptr; }

const Json& JSONFieldReader::required(std::string_view key) const {
    const Json* v = find(key);
    if (!v) fail(key, "is missing");
    return *v;
}

const Json& JSONFieldReader::value(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end()) fail(key, "is missing");
    return *it;
}

std::string JSONFieldReader::string(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_string()) fail(key, "must be a string");
    return v.get<std::string>();
}

std::optional<std::string> JSONFieldReader::optionalString(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return string(key);
}

std::int64_t JSONFieldReader::integer(std::string_view key) const {
    auto i = asInteger(required(key));
    if (!i) fail(key, "must be a whole number within 64 bits");
    return *i;
}

std::optional<std::int64_t> JSONFieldReader::optionalInteger(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return integer(key);
}

std::int64_t JSONFieldReader::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
    std::int64_t i = integer(key);
    if (i < min || i > max) {
        fail(key, "must lie in " + std::to_string(min) + "..." + std::to_string(max));
    }
    return i;
}

std::optional<std::int64_t> JSONFieldReader::optionalInteger(std::string_view key, std::int64_t min,
                                                             std::int64_t max) const {
    if (!has(key)) return std::nullopt;
    return integer(key, min, max);
}

double JSONFieldReader::number(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_number()) fail(key, "must be a number");
    return v.get<double>();
}

std::optional<double> JSONFieldReader::optionalNumber(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}

bool JSONFieldReader::boolean(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_boolean()) fail(key, "must be true or false");
    return v.get<bool>();
}

std::optional<bool> JSONFieldReader::optionalBoolean(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}

std::vector<std::string> JSONFieldReader::strings(std::string_view key) const {
    const Json& list = array(key);
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const Json& element : list) {
        if (!element.is_string()) fail(key, "must be an array of strings");
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::string>> JSONFieldReader::optionalStrings(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return strings(key);
}

const Json& JSONFieldReader::object(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_object()) fail(key, "must be an object");
    return v;
}

const Json& JSONFieldReader::array(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_array()) fail(key, "must be an array");
    return v;
}

Date JSONFieldReader::date(std::string_view key, JSONDateStyle style) const {
    if (style == JSONDateStyle::secondsSince2001) {
        double seconds = number(key);
        if (!std::isfinite(seconds)) fail(key, "must be a finite number");
        return dateFromSecondsSince2001(seconds);
    }
    auto parsed = parseISO8601(string(key));
    if (!parsed) fail(key, "must be an ISO-8601 date");
    return *parsed;
}

JSONFieldWriter::JSONFieldWriter() : object_(Json::object()) {}

JSONFieldWriter& JSONFieldWriter::string(std::string_view key, std::string_view value) {
    object_[std::string(key)] = std::string(value);
    return *this;
}

JSONFieldWriter& JSONFieldWriter::string(std::string_view key, const std::optional<std::string>& value) {
    return value ? string(key, std::string_view(*value)) : *this;
}

JSONFieldWriter& JSONFieldWriter::integer(std::string_view key, std::int64_t value) {
    object_[std::string(key)] = value;
    return *this;
}

JSONFieldWriter& JSONFieldWriter::integer(std::string_view key, const std::optional<std::int64_t>& value) {
    return value ? integer(key, *value) : *this;
}

JSONFieldWriter& JSONFieldWriter::number(std::string_view key, double value) {
    object_[std::string(key)] = jsonNumber(value);
    return *this;
}

JSONFieldWriter& JSONFieldWriter::number(std::string_view key, const std::optional<double>& value) {
    return value ? number(key, *value) : *this;
}

JSONFieldWriter& JSONFieldWriter::boolean(std::string_view key, bool value) {
    object_[std::string(key)] = value;
    return *this;
}

JSONFieldWriter& JSONFieldWriter::boolean(std::string_view key, const std::optional<bool>& value) {
    return value ? boolean(key, *value) : *this;
}

JSONFieldWriter& JSONFieldWriter::strings(std::string_view key, const std::vector<std::string>& value) {
    object_[std::string(key)] = value;
    return *this;
}

JSONFieldWriter& JSONFieldWriter::strings(std::string_view key,
                                          const std::optional<std::vector<std::string>>& value) {
    return value ? strings(key, *value) : *this;
}

JSONFieldWriter& JSONFieldWriter::value(std::string_view key, Json value) {
    object_[std::string(key)] = std::move(value);
    return *this;
}

JSONFieldWriter& JSONFieldWriter::value(std::string_view key, const std::optional<Json>& value) {
    return value ? this->value(key, *value) : *this;
}

JSONFieldWriter& JSONFieldWriter::date(std::string_view key, Date value, JSONDateStyle style) {
    if (style == JSONDateStyle::secondsSince2001) return number(key, secondsSince2001(value));
    return string(key, formatISO8601(value));
}

JSONFieldWriter& JSONFieldWriter::date(std::string_view key, const std::optional<Date>& value,
                                       JSONDateStyle style) {
    return value ? date(key, *value, style) : *this;
}

}  // namespace velto
