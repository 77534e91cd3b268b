#include "MacAmbervaleKit/media/H264AnnexB.hpp"

namespace velto::H264AnnexB {

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::size_t kLengthSize = 4;
// Room the keyframe's parameter sets and start codes usually need on top of
// the slices, so the output is reserved once.
constexpr std::size_t kHeaderRoom = 64;

void appendUnit(Bytes& output, std::span<const std::uint8_t> unit) {
    output.insert(output.end(), std::begin(kStartCode), std::end(kStartCode));
    output.insert(output.end(), unit.begin(), unit.end());
}

std::uint32_t readLength(std::span<const std::uint8_t> data, std::size_t offset) {
    return static_cast<std::uint32_t>(data[offset]) << 24 | static_cast<std::uint32_t>(data[offset + 1]) << 16 |
           static_cast<std::uint32_t>(data[offset + 2]) << 8 | static_cast<std::uint32_t>(data[offset + 3]);
}

bool isIDRHeader(std::uint8_t firstByte) { return (firstByte & 0x1F) == kIDRSliceType; }

}  // namespace

Conversion fromLengthPrefixed(std::span<const std::uint8_t> data, bool isKeyframe,
                              const std::optional<Bytes>& sequenceParameterSet,
                              const std::optional<Bytes>& pictureParameterSet) {
    Conversion result;
    result.output.reserve(data.size() + kHeaderRoom);
    if (isKeyframe && sequenceParameterSet && pictureParameterSet) {
        appendUnit(result.output, *sequenceParameterSet);
        appendUnit(result.output, *pictureParameterSet);
    }
    std::size_t offset = 0;
    while (data.size() - offset >= kLengthSize) {
        std::size_t length = readLength(data, offset);
        if (length == 0 || length > data.size() - offset - kLengthSize) break;
        auto unit = data.subspan(offset + kLengthSize, length);
        appendUnit(result.output, unit);
        if (isIDRHeader(unit.front())) result.holdsIDR = true;
        offset += kLengthSize + length;
    }
    return result;
}

bool holdsIDRSlice(std::span<const std::uint8_t> accessUnit) {
    // Emulation prevention keeps 00 00 01 out of every unit's payload, so
    // each occurrence is a start code (the 4-byte form ends the same way).
    for (std::size_t i = 0; i + 3 < accessUnit.size(); ++i) {
        if (accessUnit[i] == 0 && accessUnit[i + 1] == 0 && accessUnit[i + 2] == 1 && isIDRHeader(accessUnit[i + 3])) {
            return true;
        }
    }
    return false;
}

}  // namespace velto::H264AnnexB
