#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/AmbervaleJSON.hpp"
#include "protocol/wire/AmbervaleRPCRequest.hpp"

namespace velto {

// The readers every handler uses on a request's "params". None of them fails:
// a missing "params", a missing member or a member of another JSON type reads
// as absent, so a handler decides for itself whether absence is a refusal.
class AmbervaleAgentParams {
public:
    explicit AmbervaleAgentParams(const AmbervaleRPCRequest& request) : request_(request) {}

    // The raw member, for embedded records and free JSON.
    const AmbervaleJSON* param(std::string_view name) const;

    // A JSON string (which may be empty).
    std::optional<std::string> string(std::string_view name) const;
    // The text, or "" when absent: for tools that refuse an empty argument
    // in their own words.
    std::string text(std::string_view name) const { return string(name).value_or(""); }
    // A JSON number truncated toward zero, or a string holding an optionally
    // signed decimal integer: counts, ports and limits.
    std::optional<std::int64_t> integer(std::string_view name) const;
    // A JSON number only, truncated toward zero: window and display ids,
    // which a client never sends as text.
    std::optional<std::int64_t> numberInteger(std::string_view name) const;
    std::optional<bool> boolean(std::string_view name) const;
    // The string elements of a JSON array, in order; other elements are
    // skipped, and anything but an array gives an empty list.
    std::vector<std::string> stringElements(std::string_view name) const;

    // Ends the request as one with invalid params (JSON-RPC -32602), in the
    // handler's own words.
    [[noreturn]] static void refuse(const std::string& message);

private:
    const AmbervaleRPCRequest& request_;
};

}  // namespace velto
