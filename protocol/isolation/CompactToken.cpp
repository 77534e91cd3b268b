#include "protocol/isolation/CompactToken.hpp"

#include <algorithm>
#include <chrono>

#include "protocol/isolation/Ed25519PublicKey.hpp"
#include "protocol/wire/Base64.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto::CompactToken {
namespace {

std::optional<Json> parsedObject(const std::vector<std::uint8_t>& bytes) {
    try {
        Json value = parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (value.is_object()) return value;
    } catch (const DecodingError&) {
    }
    return std::nullopt;
}

bool namesEdDSA(const Json& header) {
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) return false;
    // Upper-cased in Unicode's sense, so only a spelling of "eddsa" matches.
    return UnicodeText::lowercased(alg->get_ref<const std::string&>()) == "eddsa";
}

}  // namespace

std::vector<std::string_view> pieces(std::string_view token) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = token.find('.', start);
        out.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return out;
        start = dot + 1;
    }
}

std::variant<Json, Failure> verifiedPayload(std::string_view token, std::string_view keyText) {
    const auto parts = pieces(token);
    if (parts.size() != 3) return Failure::malformed;
    auto header = Base64::decodeURL(parts[0]);
    auto payload = Base64::decodeURL(parts[1]);
    auto signature = Base64::decodeURL(parts[2]);
    if (!header || !payload || !signature) return Failure::malformed;
    auto headerObject = parsedObject(*header);
    if (!headerObject || !namesEdDSA(*headerObject)) return Failure::malformed;
    auto keyBytes = Base64::decodeURL(keyText);
    if (!keyBytes || keyBytes->size() != Ed25519PublicKey::kKeySize) return Failure::malformed;
    const Ed25519PublicKey key(*keyBytes);
    // The signed input is the text as it came, so a re-encoded segment fails.
    const std::string_view signedInput = token.substr(0, parts[0].size() + 1 + parts[1].size());
    if (!key.isValidSignature(*signature, signedInput)) return Failure::badSignature;
    auto payloadObject = parsedObject(*payload);
    if (!payloadObject) return Failure::malformed;
    return std::move(*payloadObject);
}

std::variant<Json, Failure> verifiedPayload(std::string_view token, std::string_view keyText,
                                            const std::string& audience, const std::string& issuer, Date now,
                                            double notBeforeTolerance) {
    auto outcome = verifiedPayload(token, keyText);
    if (std::holds_alternative<Failure>(outcome)) return outcome;
    const Json& payload = std::get<Json>(outcome);
    if (!audienceAndIssuerMatch(payload, audience, issuer)) return Failure::badAudience;
    if (notYetValid(payload, now, notBeforeTolerance)) return Failure::malformed;
    return outcome;
}

std::vector<std::string> audiences(const Json& payload) {
    auto aud = payload.find("aud");
    if (aud == payload.end()) return {};
    if (aud->is_string()) return {aud->get<std::string>()};
    if (!aud->is_array()) return {};
    std::vector<std::string> out;
    for (const auto& member : *aud) {
        if (!member.is_string()) return {};
        out.push_back(member.get<std::string>());
    }
    return out;
}

bool audienceAndIssuerMatch(const Json& payload, const std::string& audience, const std::string& issuer) {
    const auto list = audiences(payload);
    if (std::find(list.begin(), list.end(), audience) == list.end()) return false;
    auto iss = payload.find("iss");
    return iss == payload.end() || !iss->is_string() || iss->get_ref<const std::string&>() == issuer;
}

bool notYetValid(const Json& payload, Date now, double toleranceSeconds) {
    auto nbf = payload.find("nbf");
    if (nbf == payload.end() || !nbf->is_number()) return false;
    return secondsSince1970(now) - nbf->get<double>() < -toleranceSeconds;
}

std::string stringOr(const Json& payload, const char* name, const std::string& fallback) {
    auto member = payload.find(name);
    return member != payload.end() && member->is_string() ? member->get<std::string>() : fallback;
}

std::optional<std::string> optionalString(const Json& payload, const char* name) {
    auto member = payload.find(name);
    if (member == payload.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

bool flag(const Json& payload, const char* name) {
    auto member = payload.find(name);
    return member != payload.end() && member->is_boolean() && member->get<bool>();
}

double secondsSince1970(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

Date dateFromSecondsSince1970(double seconds) {
    using Span = std::chrono::duration<double>;
    const double latest = std::chrono::duration_cast<Span>(Date::max().time_since_epoch()).count();
    const double earliest = std::chrono::duration_cast<Span>(Date::min().time_since_epoch()).count();
    // The extremes themselves do not convert back exactly; stop short of them.
    if (seconds >= latest * 0.999) return Date::max();
    if (seconds <= earliest * 0.999) return Date::min();
    return Date(std::chrono::duration_cast<Date::duration>(Span(seconds)));
}

}  // namespace velto::CompactToken
