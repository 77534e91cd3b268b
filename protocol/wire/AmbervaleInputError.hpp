#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/AmbervaleInputChannel.hpp"
#include "protocol/wire/AmbervaleInputDevice.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// An error reply on the input channel. `code` is a raw text of
// AmbervaleInputChannel::ErrorCode. An operation that fails with one throws it
// as AmbervaleInputError::Failure, and whoever catches it sends `reply` back.
struct AmbervaleInputError {
    std::string type = "inputError";
    std::optional<std::int64_t> seq;
    std::string code;
    std::string message;
    std::optional<std::string> udid;
    std::optional<std::vector<AmbervaleInputDevice>> bootedDevices;

    class Failure;

    static AmbervaleInputError make(AmbervaleInputChannel::ErrorCode code, std::string message,
                                    std::optional<std::int64_t> seq = std::nullopt,
                                    std::optional<std::string> udid = std::nullopt,
                                    std::optional<std::vector<AmbervaleInputDevice>> bootedDevices = std::nullopt);

    // The code as a known enumeration case, or nothing for a peer's unknown text.
    std::optional<AmbervaleInputChannel::ErrorCode> errorCode() const;

    [[noreturn]] void raise() const;

    bool operator==(const AmbervaleInputError&) const = default;

    Json toJSON() const;
    static AmbervaleInputError fromJSON(const Json& json);
};

// The thrown form: an Error of domain "AmbervaleInput" whose code is the error
// code's case number (-1 when the text is not one of them).
class AmbervaleInputError::Failure : public Error {
public:
    explicit Failure(AmbervaleInputError reply);
    const AmbervaleInputError& reply() const noexcept { return reply_; }

private:
    AmbervaleInputError reply_;
};

}  // namespace velto
