#include "protocol/wire/PadLinkPIN.hpp"

#include <cstdio>

#include "protocol/wire/UUIDString.hpp"

namespace velto::PadLinkPIN {
namespace {

constexpr std::uint32_t kValues = 10000;
// The largest multiple of kValues that fits in 2^32: draws at or above it
// would favour the low PINs.
constexpr std::uint64_t kUnbiasedLimit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % kValues);

std::uint32_t secureDraw32() {
    std::uint32_t value = 0;
    secureRandomBytes(&value, sizeof value);
    return value;
}

}  // namespace

std::string make() { return make(secureDraw32); }

std::string make(const std::function<std::uint32_t()>& draw32) {
    std::uint32_t draw = draw32();
    while (draw >= kUnbiasedLimit) draw = draw32();
    char text[8];
    std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(draw % kValues));
    return text;
}

}  // namespace velto::PadLinkPIN
