#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velto {

// An error value of the host: a component domain word ("AmbervaleAgent",
// "Scripts", ...), a small integer code and a message for the user or the log.
class Error : public std::runtime_error {
public:
    Error(std::string domain, std::int64_t code, const std::string& message)
        : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    std::string message() const { return what(); }

private:
    std::string domain_;
    std::int64_t code_;
};

// A JSON text or value that does not have the shape a record needs.
class DecodingError : public Error {
public:
    explicit DecodingError(const std::string& message) : Error("Decoding", 1, message) {}
};

// A value that has no JSON form (a non-finite number, a frame too long for its header).
class EncodingError : public Error {
public:
    explicit EncodingError(const std::string& message) : Error("Encoding", 1, message) {}
};

}  // namespace velto
