#include "protocol/isolation/CapabilityTicketVerifier.hpp"

#include <algorithm>

#include "protocol/isolation/CompactToken.hpp"
#include "protocol/wire/Base64.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

using TicketCase = CapabilityTicketVerifier::VerifyError::Case;

[[noreturn]] void refuseTicket(TicketCase kind) { throw CapabilityTicketVerifier::VerifyError(kind); }

bool containsIsolationScope(const std::vector<std::string>& scopes) {
    return std::find(scopes.begin(), scopes.end(), CapabilityTicketVerifier::isolationScope) != scopes.end();
}

// "scopes" as a list of strings; one member of another type empties it.
std::vector<std::string> scopesOf(const Json& payload) {
    auto member = payload.find("scopes");
    if (member == payload.end() || !member->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& scope : *member) {
        if (!scope.is_string()) return {};
        out.push_back(scope.get<std::string>());
    }
    return out;
}

// The subject names the teammate's folder, so it must be one plain path
// component; the empty subject is the controller's to refuse.
bool isPlainComponent(const std::string& subject) {
    if (subject.empty()) return true;
    if (subject == "." || subject == "..") return false;
    return subject.find('/') == std::string::npos && subject.find('\0') == std::string::npos;
}

}  // namespace

bool CapabilityTicketVerifier::Claims::grantsIsolation() const { return isolation || containsIsolationScope(scopes); }

CapabilityTicketVerifier::VerifyError::VerifyError(Case kind)
    : Error("CapabilityTicket", static_cast<int>(kind) + 1, description(kind)), kind_(kind) {}

const char* CapabilityTicketVerifier::VerifyError::description(Case kind) {
    switch (kind) {
        case TicketCase::expired:
            return "ticket_expired";
        case TicketCase::isolationRequired:
            return "scope_denied";
        default:
            return "ticket_invalid";
    }
}

CapabilityTicketVerifier::Claims CapabilityTicketVerifier::verify(const std::string& token, const std::string& keyText,
                                                                  const std::string& expectedDeviceID,
                                                                  bool requireIsolation, Date now) {
    auto outcome = CompactToken::verifiedPayload(token, keyText, audience, issuer, now, notBeforeToleranceSeconds);
    if (auto* failure = std::get_if<CompactToken::Failure>(&outcome)) refuseTicket(CompactToken::caseOf<TicketCase>(*failure));
    const Json& payload = std::get<Json>(outcome);

    auto exp = payload.find("exp");
    if (exp == payload.end() || !exp->is_number()) refuseTicket(TicketCase::expired);
    const double expiresAt = exp->get<double>();
    if (CompactToken::secondsSince1970(now) - expiresAt > expiryGraceSeconds) refuseTicket(TicketCase::expired);

    Claims claims;
    claims.deviceID = CompactToken::stringOr(payload, "did");
    if (claims.deviceID != expectedDeviceID) refuseTicket(TicketCase::deviceMismatch);
    claims.subject = CompactToken::stringOr(payload, "sub");
    if (!isPlainComponent(claims.subject)) refuseTicket(TicketCase::malformed);
    claims.scopes = scopesOf(payload);
    claims.isolation = CompactToken::flag(payload, "iso");
    if (requireIsolation && !claims.grantsIsolation()) refuseTicket(TicketCase::isolationRequired);
    claims.organizationID = CompactToken::optionalString(payload, "org");
    claims.orgRole = CompactToken::optionalString(payload, "orole");
    claims.expiresAt = CompactToken::dateFromSecondsSince1970(expiresAt);
    claims.jti = CompactToken::stringOr(payload, "jti");
    return claims;
}

bool CapabilityTicketVerifier::peekIsolation(const std::string& token) {
    const auto parts = CompactToken::pieces(token);
    if (parts.size() < 2) return false;
    auto bytes = Base64::decodeURL(parts[1]);
    if (!bytes) return false;
    try {
        Json payload = parseJSON(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!payload.is_object()) return false;
        return CompactToken::flag(payload, "iso") || containsIsolationScope(scopesOf(payload));
    } catch (const DecodingError&) {
        return false;
    }
}

std::optional<std::string> CapabilityTicketVerifier::publicKey(const Json& jwks) {
    if (!jwks.is_object()) return std::nullopt;
    auto keys = jwks.find("keys");
    if (keys == jwks.end() || !keys->is_array() || keys->empty()) return std::nullopt;
    if (!std::all_of(keys->begin(), keys->end(), [](const Json& key) { return key.is_object(); })) return std::nullopt;
    for (const auto& key : *keys) {
        auto x = CompactToken::stringOr(key, "x");
        if (CompactToken::stringOr(key, "crv") == "Ed25519" && !x.empty()) return x;
    }
    return CompactToken::optionalString(keys->front(), "x");
}

}  // namespace velto
