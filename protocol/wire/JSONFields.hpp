#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// Reads the fields of one record from a JSON object with the rules every
// record of the host shares: a required key must be present with a value of
// its type, a missing or null optional is absent, unknown keys are ignored,
// and a wrong type anywhere fails the whole record with a DecodingError that
// names the record and the key.
class JSONFieldReader {
public:
    JSONFieldReader(const Json& object, std::string record);

    // Present means: the key exists and is not null.
    bool has(std::string_view key) const;

    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;

    // Whole numbers within the signed 64-bit range; 5.0 reads as 5, 5.5 fails.
    std::int64_t integer(std::string_view key) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key) const;
    // An integer that must also fit in [min, max], e.g. a TCP port.
    std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key, std::int64_t min, std::int64_t max) const;

    double number(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;

    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;

    std::vector<std::string> strings(std::string_view key) const;
    std::optional<std::vector<std::string>> optionalStrings(std::string_view key) const;

    const Json& object(std::string_view key) const;
    const Json& array(std::string_view key) const;
    // Any JSON value, null included, as long as the key exists.
    const Json& value(std::string_view key) const;

    Date date(std::string_view key, JSONDateStyle style = JSONDateStyle::iso8601) const;

    // Nested records: decode(json) is the nested type's reader.
    template <class Decode>
    auto record(std::string_view key, Decode decode) const {
        return nested(key, [&] { return decode(required(key)); });
    }
    template <class Decode>
    auto optionalRecord(std::string_view key, Decode decode) const
        -> std::optional<decltype(decode(std::declval<const Json&>()))> {
        if (!has(key)) return std::nullopt;
        return record(key, decode);
    }
    template <class Decode>
    auto records(std::string_view key, Decode decode) const {
        using T = decltype(decode(std::declval<const Json&>()));
        const Json& list = array(key);
        std::vector<T> out;
        out.reserve(list.size());
        nested(key, [&] {
            for (const Json& element : list) out.push_back(decode(element));
            return 0;
        });
        return out;
    }
    template <class Decode>
    auto optionalRecords(std::string_view key, Decode decode) const
        -> std::optional<decltype(records(key, decode))> {
        if (!has(key)) return std::nullopt;
        return records(key, decode);
    }

    [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

private:
    const Json& required(std::string_view key) const;
    const Json* find(std::string_view key) const;

    // Prefixes errors of a nested record with the key that held it.
    template <class F>
    auto nested(std::string_view key, F f) const {
        try {
            return f();
        } catch (const DecodingError& e) {
            fail(key, e.what());
        }
    }

    const Json& object_;
    std::string record_;
};

// Builds the JSON object of one record: absent optionals are never written,
// non-finite numbers are refused (EncodingError), integral numbers up to 2^53
// in magnitude are written without a fraction.
class JSONFieldWriter {
public:
    JSONFieldWriter();

    JSONFieldWriter& string(std::string_view key, std::string_view value);
    JSONFieldWriter& string(std::string_view key, const std::string& value) {
        return string(key, std::string_view(value));
    }
    JSONFieldWriter& string(std::string_view key, const char* value) { return string(key, std::string_view(value)); }
    JSONFieldWriter& string(std::string_view key, const std::optional<std::string>& value);
    JSONFieldWriter& integer(std::string_view key, std::int64_t value);
    JSONFieldWriter& integer(std::string_view key, const std::optional<std::int64_t>& value);
    JSONFieldWriter& number(std::string_view key, double value);
    JSONFieldWriter& number(std::string_view key, const std::optional<double>& value);
    JSONFieldWriter& boolean(std::string_view key, bool value);
    JSONFieldWriter& boolean(std::string_view key, const std::optional<bool>& value);
    JSONFieldWriter& strings(std::string_view key, const std::vector<std::string>& value);
    JSONFieldWriter& strings(std::string_view key, const std::optional<std::vector<std::string>>& value);
    JSONFieldWriter& value(std::string_view key, Json value);
    JSONFieldWriter& value(std::string_view key, const std::optional<Json>& value);
    JSONFieldWriter& date(std::string_view key, Date value, JSONDateStyle style = JSONDateStyle::iso8601);
    JSONFieldWriter& date(std::string_view key, const std::optional<Date>& value,
                          JSONDateStyle style = JSONDateStyle::iso8601);

    template <class Encode, class T>
    JSONFieldWriter& records(std::string_view key, const std::vector<T>& list, Encode encode) {
        Json out = Json::array();
        for (const T& element : list) out.push_back(encode(element));
        return value(key, std::move(out));
    }

    Json take() { return std::move(object_); }

private:
    Json object_;
};

// A double as JSON: an integer when it is integral and within 2^53, else a
// float. Refuses NaN and infinities.
Json jsonNumber(double value);

}  // namespace velto
