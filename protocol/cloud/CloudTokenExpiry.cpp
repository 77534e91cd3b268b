#include "protocol/cloud/CloudTokenExpiry.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

namespace velto {
namespace {

using Seconds = std::chrono::seconds;

// The whole seconds a Date can hold, either side of 1970.
const std::int64_t kLatest = std::chrono::floor<Seconds>(Date::max()).time_since_epoch().count();
const std::int64_t kEarliest = std::chrono::ceil<Seconds>(Date::min()).time_since_epoch().count();

Date atSeconds(std::int64_t seconds) { return Date(std::chrono::duration_cast<Date::duration>(Seconds(seconds))); }

}  // namespace

CloudTokenExpiry CloudTokenExpiry::after(Date now, std::int64_t lifetimeSeconds) {
    const std::int64_t start = std::chrono::floor<Seconds>(now).time_since_epoch().count();
    const std::int64_t lifetime = std::max<std::int64_t>(0, lifetimeSeconds);
    if (start > kLatest - lifetime) return CloudTokenExpiry(atSeconds(kLatest));
    return CloudTokenExpiry(atSeconds(start + lifetime));
}

std::optional<CloudTokenExpiry> CloudTokenExpiry::parse(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    if (value >= static_cast<double>(kLatest)) return CloudTokenExpiry(atSeconds(kLatest));
    if (value <= static_cast<double>(kEarliest)) return CloudTokenExpiry(atSeconds(kEarliest));
    return CloudTokenExpiry(Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(value))));
}

std::string CloudTokenExpiry::text() const {
    return std::to_string(std::chrono::floor<Seconds>(date_).time_since_epoch().count());
}

}  // namespace velto
