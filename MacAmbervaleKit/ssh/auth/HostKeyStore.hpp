#pragma once

#include <filesystem>

#include "MacAmbervaleKit/ssh/auth/Ed25519HostKey.hpp"

namespace velto {

// The host key file "host_ed25519". A file that is missing, unreadable, not
// UTF-8 or not one unencrypted Ed25519 key is replaced by a new key, written
// atomically with mode 0600 since it is the host's private key. A failed
// write leaves the new key in memory for this process only.
namespace HostKeyStore {

inline constexpr const char* kFileName = "host_ed25519";

Ed25519HostKey loadOrCreate(const std::filesystem::path& file);

}  // namespace HostKeyStore
}  // namespace velto
