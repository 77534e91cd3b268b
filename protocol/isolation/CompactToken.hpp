#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The compact signed token the cloud issues as capability tickets and as
// isolation policies: three base64url segments joined by "." (header,
// payload, raw Ed25519 signature over the first two segments exactly as
// they stand), the header naming EdDSA. The steps every such token goes
// through before its claims are read live here, with the claim readers both
// verifiers share; each verifier maps the outcome onto its own errors.
namespace CompactToken {

// Where a token failed the shared steps.
enum class Failure { malformed, badSignature, badAudience };

// Splits, decodes, checks the header's algorithm, builds the key from its
// base64url text, checks the signature and parses the payload, in that
// order: the payload object, or the first failure. A key that decodes to 32
// bytes but that OpenSSL refuses throws its velto::Error unchanged.
std::variant<Json, Failure> verifiedPayload(std::string_view token, std::string_view keyText);

// verifiedPayload, then the claims every token is checked for in the same
// order: the audience and issuer (badAudience), and a numeric "nbf" more
// than `notBeforeTolerance` seconds ahead of now (malformed).
std::variant<Json, Failure> verifiedPayload(std::string_view token, std::string_view keyText,
                                            const std::string& audience, const std::string& issuer, Date now,
                                            double notBeforeTolerance);

// The token split at every "." with empty pieces kept.
std::vector<std::string_view> pieces(std::string_view token);

// A verifier's own error case for a failure of the shared steps; each
// verifier's enumeration names these three cases alike.
template <class Case>
Case caseOf(Failure failure) {
    switch (failure) {
        case Failure::badSignature:
            return Case::badSignature;
        case Failure::badAudience:
            return Case::badAudience;
        case Failure::malformed:
            break;
    }
    return Case::malformed;
}

// "aud" as a list: a string gives itself, an array of strings gives that
// list, anything else (an array with one non-string too) nothing.
std::vector<std::string> audiences(const Json& payload);

// Whether the audience list holds `audience` and "iss", when it is a string,
// is exactly `issuer`.
bool audienceAndIssuerMatch(const Json& payload, const std::string& audience, const std::string& issuer);

// Whether a numeric "nbf" lies more than `tolerance` seconds after now. An
// absent or non-numeric "nbf" is never too early.
bool notYetValid(const Json& payload, Date now, double toleranceSeconds);

// A string member, or `fallback` when it is absent or of another type.
std::string stringOr(const Json& payload, const char* name, const std::string& fallback = {});
// A string member, or none.
std::optional<std::string> optionalString(const Json& payload, const char* name);
// A boolean member, false when absent or of another type.
bool flag(const Json& payload, const char* name);

// Seconds since 1970 of a date, and back; dates beyond what the clock can
// hold become its first or last representable point.
double secondsSince1970(Date date);
Date dateFromSecondsSince1970(double seconds);

}  // namespace CompactToken
}  // namespace velto
