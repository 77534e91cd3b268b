#include "protocol/isolation/IsolationPolicyVerifier.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/isolation/CompactToken.hpp"

namespace velto {
namespace {

using PolicyCase = IsolationPolicyVerifier::VerifyError::Case;

[[noreturn]] void refusePolicy(PolicyCase kind) { throw IsolationPolicyVerifier::VerifyError(kind); }

// "n" as a whole number: an integer as it is, a fraction cut toward zero,
// both held to the range of a signed 64-bit epoch.
std::int64_t epochOf(const Json& payload) {
    auto n = payload.find("n");
    if (n == payload.end() || !n->is_number()) return 0;
    if (n->is_number_integer() && !n->is_number_unsigned()) return n->get<std::int64_t>();
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    if (n->is_number_unsigned()) {
        return static_cast<std::int64_t>(std::min(n->get<std::uint64_t>(), static_cast<std::uint64_t>(most)));
    }
    const double value = std::trunc(n->get<double>());
    // 2^63 is the first double beyond the range; -2^63 is still inside it.
    if (value >= 9223372036854775808.0) return most;
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace

IsolationPolicyVerifier::VerifyError::VerifyError(Case kind)
    : Error("IsolationPolicy", static_cast<int>(kind) + 1, "isolation_policy_invalid"), kind_(kind) {}

IsolationPolicyVerifier::Claims IsolationPolicyVerifier::verify(const std::string& token, const std::string& keyText,
                                                                const std::string& expectedDeviceID, Date now) {
    auto outcome = CompactToken::verifiedPayload(token, keyText, audience, issuer, now, notBeforeToleranceSeconds);
    if (auto* failure = std::get_if<CompactToken::Failure>(&outcome)) refusePolicy(CompactToken::caseOf<PolicyCase>(*failure));
    const Json& payload = std::get<Json>(outcome);

    Claims claims;
    claims.deviceID = CompactToken::stringOr(payload, "did");
    if (claims.deviceID != expectedDeviceID) refusePolicy(PolicyCase::deviceMismatch);
    claims.isolation = CompactToken::flag(payload, "iso");
    claims.epoch = epochOf(payload);
    claims.organizationID = CompactToken::stringOr(payload, "org");
    claims.thumbprint = CompactToken::stringOr(payload, "th");
    if (claims.thumbprint.empty() ||
        claims.thumbprint != thumbprint(claims.deviceID, claims.isolation, claims.epoch, claims.organizationID)) {
        refusePolicy(PolicyCase::badThumbprint);
    }
    claims.jti = CompactToken::stringOr(payload, "jti");
    return claims;
}

std::string IsolationPolicyVerifier::thumbprint(const std::string& deviceID, bool isolation, std::int64_t epoch,
                                                const std::string& organizationID) {
    const std::string text = std::string(thumbprintPrefix) + deviceID + "|" + (isolation ? "1" : "0") + "|" +
                             std::to_string(epoch) + "|" + organizationID;
    std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::string out;
    for (const auto& pair : hex(digest)) out += pair;
    return out;
}

std::vector<std::string> IsolationPolicyVerifier::hex(const std::vector<std::uint8_t>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::vector<std::string> out;
    out.reserve(digest.size());
    for (std::uint8_t byte : digest) out.push_back({kDigits[byte >> 4], kDigits[byte & 0x0f]});
    return out;
}

}  // namespace velto
