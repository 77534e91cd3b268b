#pragma once

#include <cstdint>
#include <functional>

namespace velto {

// A number from 0 to bound - 1, every value equally likely, made from 32-bit
// draws: a draw at or above the largest multiple of bound that fits in 2^32
// is thrown away and drawn again, since keeping it would favour low values.
inline std::uint32_t unbiasedBelow(std::uint32_t bound, const std::function<std::uint32_t()>& draw32) {
    const std::uint64_t limit = (std::uint64_t{1} << 32) / bound * bound;
    std::uint32_t draw = draw32();
    while (draw >= limit) draw = draw32();
    return draw % bound;
}

}  // namespace velto
