#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONDate.hpp"

namespace velto {

// Checks the isolation policy the cloud signs for this device (the same
// compact EdDSA token as a capability ticket, with its own audience) and its
// thumbprint over device, switch, epoch and organisation. A policy never
// expires; refusing older epochs is the controller's task. Stateless.
class IsolationPolicyVerifier {
public:
    static constexpr const char* audience = "velto-isolation-policy";
    static constexpr const char* issuer = "velto-cloud";
    // Shared with the cloud that issues policies; both must hash the same text.
    static constexpr const char* thumbprintPrefix = "velto-iso-v1|";
    static constexpr double notBeforeToleranceSeconds = 300;

    struct Claims {
        std::string deviceID;
        bool isolation = false;
        std::int64_t epoch = 0;
        std::string organizationID;
        std::string thumbprint;
        std::string jti;

        bool operator==(const Claims&) const = default;
    };

    class VerifyError : public Error {
    public:
        enum class Case { malformed, badSignature, badAudience, deviceMismatch, badThumbprint };

        explicit VerifyError(Case kind);
        Case kind() const noexcept { return kind_; }

    private:
        Case kind_;
    };

    // The claims of a policy that verifies against the base64url Ed25519 key
    // for this device at `now`; throws VerifyError (every case described as
    // "isolation_policy_invalid"), or the key's own velto::Error.
    static Claims verify(const std::string& token, const std::string& keyText, const std::string& expectedDeviceID,
                         Date now);

    // Lower-case hexadecimal SHA-256 of
    // "<prefix><device>|<1 or 0>|<epoch>|<organisation>".
    static std::string thumbprint(const std::string& deviceID, bool isolation, std::int64_t epoch,
                                  const std::string& organizationID);

    // Each digest byte as two lower-case hexadecimal digits, in byte order.
    static std::vector<std::string> hex(const std::vector<std::uint8_t>& digest);
};

}  // namespace velto
