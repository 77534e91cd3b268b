#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

// The pairing PIN rules of the whole host. The SSH server owns the current
// PIN; the runtime draws and normalises PINs here, and the agent server checks
// a client's PIN through the SSH server, so every check uses one comparison.
namespace PairingPIN {

// Six decimal digits drawn uniformly from 000000 to 999999 with the system's
// secure random generator; leading zeros are kept.
std::string randomPIN();
// The same with 32-bit draws from `draw32`: a draw at or above the largest
// multiple of 1000000 below 2^32 (4294000000) is thrown away and drawn again.
std::string randomPIN(const std::function<std::uint32_t()>& draw32);

// The numeric characters of a chosen PIN, in order, when 4 to 8 of them
// remain; none otherwise.
std::optional<std::string> normalizedPIN(std::string_view chosen);

// Whether candidate is exactly pin. An empty pin matches nothing. For equal
// lengths every byte is visited, so the time taken depends on the length only.
bool matches(std::string_view pin, std::string_view candidate);

}  // namespace PairingPIN
}  // namespace velto
