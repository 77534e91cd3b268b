#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/wire/JSONDate.hpp"

namespace velto {

// When the stored access token expires. A lifetime the cloud sends, or a
// stored text, can name a time far past what a Date holds (about the year
// 2262); it is held at the last whole second a Date can say when made, so
// every later reading, as a Date or as text, is in range.
class CloudTokenExpiry {
public:
    // now + max(0, lifetime).
    static CloudTokenExpiry after(Date now, std::int64_t lifetimeSeconds);
    // The stored form: the whole text a decimal number of seconds since
    // 1970 (a point as separator, nothing before or after); none otherwise.
    static std::optional<CloudTokenExpiry> parse(const std::string& text);

    Date date() const { return date_; }
    // Whole seconds since 1970 as decimal text, the form that is stored.
    std::string text() const;

private:
    explicit CloudTokenExpiry(Date date) : date_(date) {}

    Date date_;
};

}  // namespace velto
