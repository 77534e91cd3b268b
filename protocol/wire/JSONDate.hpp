#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

using Date = std::chrono::system_clock::time_point;

// How a record writes its dates. Stores and the agent RPC use ISO-8601 text;
// a record converted with default writer settings carries seconds since
// 2001-01-01 00:00:00 UTC instead.
enum class JSONDateStyle { iso8601, secondsSince2001 };

// "2026-12-13T13:46:33Z": UTC, whole seconds (a fraction is dropped toward the past).
std::string formatISO8601(Date date);

// Reads an internet date-time: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an
// offset "+HH:MM" / "-HH:MM". Anything else, or a field out of range, is nothing.
std::optional<Date> parseISO8601(std::string_view text);

// Seconds between 2001-01-01 00:00:00 UTC and date (negative before it).
double secondsSince2001(Date date);
Date dateFromSecondsSince2001(double seconds);

}  // namespace velto
