#pragma once

#include <string>

namespace velto {

// A random (version 4) UUID in upper case, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
// drawn from the kernel's secure random source.
std::string randomUUIDString();

// Fills buffer with bytes from the kernel's secure random source (getrandom).
void secureRandomBytes(void* buffer, std::size_t size);

}  // namespace velto
