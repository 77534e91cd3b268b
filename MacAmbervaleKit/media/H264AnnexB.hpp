#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/wire/Bytes.hpp"

namespace velto {

// H.264 byte-stream helpers: the encoder's length-prefixed output turned
// into the start-code form every decoder accepts, and the keyframe check a
// viewer waiting to start decoding relies on.
namespace H264AnnexB {

// NAL unit type of a coded slice of an IDR picture.
constexpr std::uint8_t kIDRSliceType = 5;

struct Conversion {
    // Start code + NAL unit, for each unit; empty when nothing was usable.
    Bytes output;
    // One of the units was an IDR slice.
    bool holdsIDR = false;
};

// Walks NAL units that each carry a 4-byte big-endian length and writes
// them with 4-byte start codes. On a keyframe whose sequence and picture
// parameter sets are both known, those go first. A zero length, or one
// that runs past the end, ends the walk; the units before it stay.
Conversion fromLengthPrefixed(std::span<const std::uint8_t> data, bool isKeyframe,
                              const std::optional<Bytes>& sequenceParameterSet,
                              const std::optional<Bytes>& pictureParameterSet);

// Whether an Annex B access unit holds an IDR slice, so that a decoder can
// start with it.
bool holdsIDRSlice(std::span<const std::uint8_t> accessUnit);

}  // namespace H264AnnexB

}  // namespace velto
