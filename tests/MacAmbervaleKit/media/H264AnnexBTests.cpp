#include "MacAmbervaleKit/media/H264AnnexB.hpp"

#include <gtest/gtest.h>

namespace velto {
namespace {

const Bytes kSPS{0x67, 0x42, 0xC0, 0x1F};
const Bytes kPPS{0x68, 0xCE, 0x3C, 0x80};
const Bytes kIDRSlice{0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kSlice{0x41, 0x9A, 0x02};
const Bytes kStart{0, 0, 0, 1};

Bytes lengthPrefixed(const Bytes& unit) {
    auto n = static_cast<std::uint32_t>(unit.size());
    Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n)};
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(H264AnnexB, AKeyframeGetsBothParameterSetsInFrontAndIsMarkedIDR) {
    auto conversion = H264AnnexB::fromLengthPrefixed(lengthPrefixed(kIDRSlice), true, kSPS, kPPS);
    EXPECT_EQ(conversion.output, concat({kStart, kSPS, kStart, kPPS, kStart, kIDRSlice}));
    EXPECT_TRUE(conversion.holdsIDR);
}

TEST(H264AnnexB, AnotherFrameGetsOnlyStartCodesBeforeItsUnits) {
    auto conversion =
        H264AnnexB::fromLengthPrefixed(concat({lengthPrefixed(kSlice), lengthPrefixed(kSlice)}), false, kSPS, kPPS);
    EXPECT_EQ(conversion.output, concat({kStart, kSlice, kStart, kSlice}));
    EXPECT_FALSE(conversion.holdsIDR);
}

TEST(H264AnnexB, AKeyframeWithAParameterSetMissingGoesOutWithoutThem) {
    auto conversion = H264AnnexB::fromLengthPrefixed(lengthPrefixed(kIDRSlice), true, kSPS, std::nullopt);
    EXPECT_EQ(conversion.output, concat({kStart, kIDRSlice}));
    EXPECT_TRUE(conversion.holdsIDR);
}

TEST(H264AnnexB, AZeroLengthEndsTheWalkAndKeepsWhatCameBefore) {
    Bytes data = concat({{0, 0, 0, 3, 0x41, 0xAA, 0xBB}, {0, 0, 0, 0}, lengthPrefixed(kIDRSlice)});
    auto conversion = H264AnnexB::fromLengthPrefixed(data, false, kSPS, kPPS);
    EXPECT_EQ(conversion.output, concat({kStart, {0x41, 0xAA, 0xBB}}));
    EXPECT_FALSE(conversion.holdsIDR);
}

TEST(H264AnnexB, ALengthPastTheEndYieldsNothingOfItsOwn) {
    Bytes overrun{0, 0, 0, 9, 0x65, 0x88};
    auto plain = H264AnnexB::fromLengthPrefixed(overrun, false, kSPS, kPPS);
    EXPECT_TRUE(plain.output.empty());
    auto keyframe = H264AnnexB::fromLengthPrefixed(overrun, true, kSPS, kPPS);
    EXPECT_EQ(keyframe.output, concat({kStart, kSPS, kStart, kPPS}));
    EXPECT_FALSE(keyframe.holdsIDR);
}

TEST(H264AnnexB, TrailingBytesShorterThanALengthAreIgnored) {
    auto conversion = H264AnnexB::fromLengthPrefixed(concat({lengthPrefixed(kSlice), {0, 0, 1}}), false, kSPS, kPPS);
    EXPECT_EQ(conversion.output, concat({kStart, kSlice}));
}

TEST(H264AnnexB, TheKeyframeCheckLooksForAnIDRSliceBehindAnyStartCode) {
    struct Case {
        const char* name;
        Bytes accessUnit;
        bool expected;
    };
    const Case cases[] = {
        {"parameter sets and IDR", concat({kStart, kSPS, kStart, kPPS, kStart, kIDRSlice}), true},
        {"3-byte start code", concat({{0, 0, 1}, kIDRSlice}), true},
        {"IDR with nal_ref_idc 1", concat({kStart, {0x25, 0x88}}), true},
        {"non-IDR slice", concat({kStart, kSlice}), false},
        {"parameter sets only", concat({kStart, kSPS, kStart, kPPS}), false},
        {"type 5 byte without a start code", Bytes{0x65, 0x65, 0x65}, false},
        {"start code at the very end", Bytes{0x41, 0, 0, 1}, false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(H264AnnexB::holdsIDRSlice(c.accessUnit), c.expected) << c.name;
}

}  // namespace
}  // namespace velto
