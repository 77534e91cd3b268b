#pragma once

namespace velto::CloudCredentialKeys {

inline constexpr const char* accessToken = "velto.cloud.accessToken";
inline constexpr const char* email = "velto.cloud.email";
inline constexpr const char* lastEmail = "velto.cloud.lastEmail";
// The last isolation policy token the host accepted.
inline constexpr const char* isolationPolicy = "velto.cloud.isolationPolicy";

}  // namespace velto::CloudCredentialKeys
