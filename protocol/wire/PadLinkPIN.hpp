#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velto {

// Four-digit pairing PINs of the tablet link, "0000" to "9999", each equally
// likely.
namespace PadLinkPIN {

// Draws from the kernel's secure random source.
std::string make();

// The same over a given source of uniform 32-bit draws; draws that would make
// some PINs likelier than others are thrown away and drawn again.
std::string make(const std::function<std::uint32_t()>& draw32);

}  // namespace PadLinkPIN
}  // namespace velto
