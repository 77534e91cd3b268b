#pragma once

// The names under which the cloud session is kept: all in the token store
// (the secret store), except the base URL override, which is a plain setting.
namespace velto::CloudCredentialKeys {

inline constexpr const char* accessToken = "velto.cloud.accessToken";
inline constexpr const char* refreshToken = "velto.cloud.refreshToken";
// Whole seconds since 1970 as decimal text.
inline constexpr const char* accessTokenExpiresAt = "velto.cloud.accessTokenExpiresAt";
inline constexpr const char* email = "velto.cloud.email";
// Prefills the sign-in form; it outlives a sign-out.
inline constexpr const char* lastEmail = "velto.cloud.lastEmail";
inline constexpr const char* appleUserID = "velto.cloud.appleUserID";
inline constexpr const char* baseURL = "velto.cloud.baseURL";
inline constexpr const char* machineId = "velto.cloud.machineId";
// The last isolation policy token the host accepted.
inline constexpr const char* isolationPolicy = "velto.cloud.isolationPolicy";

}  // namespace velto::CloudCredentialKeys
