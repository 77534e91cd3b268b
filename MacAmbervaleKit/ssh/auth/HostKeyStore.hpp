#pragma once

#include <filesystem>

#include "MacAmbervaleKit/ssh/auth/Ed25519HostKey.hpp"

namespace velto {

// The host key file "host_ed25519". A missing file is replaced by a new key,
// written atomically with mode 0600 since it is the host's private key. A
// file that is there but unreadable, not UTF-8 or not one unencrypted Ed25519
// key is first kept aside as "host_ed25519.corrupt-<time>" and named in the
// log and on standard error; when it cannot be moved, it stays and this run
// serves a new key without saving it. A failed write leaves the new key in
// memory for this process only, and says so the same way.
namespace HostKeyStore {

inline constexpr const char* kFileName = "host_ed25519";

Ed25519HostKey loadOrCreate(const std::filesystem::path& file);

}  // namespace HostKeyStore
}  // namespace velto
