#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// Checks the capability ticket a teammate's client presents (a compact
// EdDSA token the cloud signed for one device) and turns it into claims.
// Stateless: every call stands alone and may run on any thread.
class CapabilityTicketVerifier {
public:
    static constexpr const char* audience = "velto-capability";
    static constexpr const char* issuer = "velto-cloud";
    static constexpr const char* isolationScope = "team-isolation";
    // A ticket stays good this long past its expiry (clocks drift).
    static constexpr double expiryGraceSeconds = 30;
    // A numeric "nbf" further ahead than this is no ticket of ours.
    static constexpr double notBeforeToleranceSeconds = 300;

    struct Claims {
        std::string subject;
        std::string deviceID;
        std::vector<std::string> scopes;
        bool isolation = false;
        std::optional<std::string> organizationID;
        std::optional<std::string> orgRole;
        Date expiresAt;
        std::string jti;

        bool operator==(const Claims&) const = default;

        bool isOrgAdmin() const { return orgRole == "owner" || orgRole == "admin"; }
        bool grantsIsolation() const;
    };

    class VerifyError : public Error {
    public:
        enum class Case { malformed, badSignature, badAudience, expired, deviceMismatch, isolationRequired };

        explicit VerifyError(Case kind);
        Case kind() const noexcept { return kind_; }
        // "ticket_invalid", "ticket_expired" or "scope_denied".
        static const char* description(Case kind);

    private:
        Case kind_;
    };

    // The claims of a ticket that verifies against the base64url Ed25519 key
    // for this device at `now`; throws VerifyError at the first check that
    // fails, or the key's own velto::Error when OpenSSL refuses its bytes.
    static Claims verify(const std::string& token, const std::string& keyText, const std::string& expectedDeviceID,
                         bool requireIsolation, Date now);

    // Whether the payload claims a private workspace; nothing is verified.
    static bool peekIsolation(const std::string& token);

    // The key text to verify with from a key-set document: the first
    // Ed25519 key's non-empty "x", else the first key's "x" when it is a string.
    static std::optional<std::string> publicKey(const Json& jwks);
};

}  // namespace velto
