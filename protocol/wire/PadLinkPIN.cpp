#include "protocol/wire/PadLinkPIN.hpp"

#include <cstdio>

#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnbiasedDraw.hpp"

namespace velto::PadLinkPIN {
namespace {

constexpr std::uint32_t kValues = 10000;

std::uint32_t secureDraw32() {
    std::uint32_t value = 0;
    secureRandomBytes(&value, sizeof value);
    return value;
}

}  // namespace

std::string make() { return make(secureDraw32); }

std::string make(const std::function<std::uint32_t()>& draw32) {
    char text[8];
    std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(unbiasedBelow(kValues, draw32)));
    return text;
}

}  // namespace velto::PadLinkPIN
