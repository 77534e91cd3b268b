#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// A setting that could not be stored. The settings are then as they were.
class UserDefaultsError : public Error {
public:
    UserDefaultsError(std::int64_t code, const std::string& message) : Error("UserDefaults", code, message) {}
};

// The application's settings: a flat map from key ("useFixedPIN",
// "cloudBaseURL", ...) to a JSON value. Implementations are safe to use from
// any thread.
//
// Reads never fail: a key that is missing, or that holds a value of another
// type than the getter asks for (a hand-edited file, an older version), reads
// as absent. Writes are stored before they return, or throw
// UserDefaultsError and change nothing.
class IUserDefaults {
public:
    virtual ~IUserDefaults() = default;

    // The stored value, as it is.
    virtual std::optional<Json> value(const std::string& key) const = 0;
    // Stores `value` under `key`; a null value removes the key.
    virtual void setValue(const std::string& key, Json value) = 0;
    // Removes `key`; removing a missing key succeeds and writes nothing.
    virtual void remove(const std::string& key) = 0;

    bool has(const std::string& key) const { return value(key).has_value(); }

    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    // A whole number in the signed 64-bit range; 5.0 reads as 5, 5.5 as absent.
    std::optional<std::int64_t> integer(const std::string& key) const;
    // Any number, whole or not.
    std::optional<double> number(const std::string& key) const;
    // An array of texts; an array holding anything else reads as absent.
    std::optional<std::vector<std::string>> strings(const std::string& key) const;

    void setString(const std::string& key, std::string_view value);
    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, std::int64_t value);
    // NaN and infinities have no stored form: UserDefaultsError, nothing stored.
    void setNumber(const std::string& key, double value);
    void setStrings(const std::string& key, const std::vector<std::string>& value);
};

}  // namespace velto
