#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A JSON value as carried in RPC params and results. Every number is a double;
// flags are never numbers. Objects compare as maps, arrays in order.
class AmbervaleJSON {
public:
    // The six cases in their fixed order. `bool` is a C++ keyword, so the flag
    // case is spelled `boolean`.
    enum class Kind { boolean, number, string, array, object, null };

    using Array = std::vector<AmbervaleJSON>;
    using Object = std::map<std::string, AmbervaleJSON, std::less<>>;
    struct Null {
        bool operator==(const Null&) const = default;
    };

    AmbervaleJSON() : value_(Null{}) {}
    AmbervaleJSON(Null) : value_(Null{}) {}
    AmbervaleJSON(bool flag) : value_(flag) {}
    AmbervaleJSON(double number) : value_(number) {}
    AmbervaleJSON(int number) : value_(static_cast<double>(number)) {}
    AmbervaleJSON(std::int64_t number) : value_(static_cast<double>(number)) {}
    AmbervaleJSON(std::string text) : value_(std::move(text)) {}
    AmbervaleJSON(const char* text) : value_(std::string(text)) {}
    AmbervaleJSON(Array elements) : value_(std::move(elements)) {}
    AmbervaleJSON(Object members) : value_(std::move(members)) {}

    static AmbervaleJSON null() { return AmbervaleJSON(Null{}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isNull() const { return kind() == Kind::null; }

    std::optional<std::string> stringValue() const;
    std::optional<std::int64_t> intValue() const;
    std::optional<Object> objectValue() const;
    std::optional<Array> arrayValue() const;
    std::optional<bool> boolValue() const;
    std::optional<double> numberValue() const;

    // Member of an object value, or nothing (for any other case too).
    const AmbervaleJSON* member(std::string_view key) const;

    bool operator==(const AmbervaleJSON& other) const { return value_ == other.value_; }

    // JSON form. toJSON refuses a non-finite number (EncodingError); fromJSON
    // refuses nothing that nlohmann can hold except a binary value
    // ("Unsupported JSON").
    Json toJSON() const;
    static AmbervaleJSON fromJSON(const Json& json);

    // Compact text and back (DecodingError on anything that is not JSON).
    std::string serialized() const;
    static AmbervaleJSON parse(std::string_view text);

    // A record with a JSON form as a value, written the way a default JSON
    // writer would: records with dates carry them as seconds since 2001.
    template <class Record>
    static AmbervaleJSON fromEncodable(const Record& record) {
        if constexpr (requires { record.toJSON(JSONDateStyle::secondsSince2001); }) {
            return fromJSON(record.toJSON(JSONDateStyle::secondsSince2001));
        } else {
            return fromJSON(record.toJSON());
        }
    }

    // The reverse: the value read as a record (DecodingError when it does not fit).
    template <class Record>
    Record decode() const {
        if constexpr (requires(const Json& j) { Record::fromJSON(j, JSONDateStyle::secondsSince2001); }) {
            return Record::fromJSON(toJSON(), JSONDateStyle::secondsSince2001);
        } else {
            return Record::fromJSON(toJSON());
        }
    }

private:
    std::variant<bool, double, std::string, Array, Object, Null> value_;
};

}  // namespace velto
