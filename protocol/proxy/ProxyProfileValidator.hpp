#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "protocol/proxy/ProxyProfile.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {

// Whether a profile, a PAC address or an endpoint may be applied. The host
// and the helper both use it, so both refuse exactly the same values. An
// allowed set holds "host:port" texts; an empty set allows every host.
namespace ProxyProfileValidator {

// One refusal, with its message as the error's text.
class ValidationError : public Error {
public:
    enum class Case { badURL, badPort, notManaged, unknownMode, missingPacURL, missingEndpoint, credentialsInURL };

    static ValidationError badURL(const std::string& payload);
    static ValidationError badPort(std::int64_t port);
    static ValidationError of(Case kind);

    Case kind() const { return kind_; }
    // The text of badURL, or the port of badPort in decimal; empty otherwise.
    const std::string& payload() const { return payload_; }

    bool operator==(const ValidationError& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

private:
    ValidationError(Case kind, std::string payload, const std::string& message);
    Case kind_;
    std::string payload_;
};

using AllowedSet = std::set<std::string>;

// The checks in order, stopping at the first refusal; bypass entries are
// checked last, in both modes.
void validate(const ProxyProfile& profile, const AllowedSet& allowed);
void validatePAC(const std::string& address, const AllowedSet& allowed);
void validateEndpoint(const std::string& host, std::int64_t port, const AllowedSet& allowed);
// A bypass entry that is not a host, "*.domain", IP literal or CIDR block is
// refused as badURL with the entry.
void validateBypassEntry(const std::string& entry);

}  // namespace ProxyProfileValidator
}  // namespace velto
