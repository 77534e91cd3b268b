#include "protocol/wire/AmbervaleMediaFrame.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

using AmbervaleMediaFrame::isTagged;
using AmbervaleMediaFrame::tag;
using AmbervaleMediaFrame::untag;

TEST(AmbervaleMediaFrame, Payloads) {
    struct Case {
        const char* name;
        Bytes payload;
        bool tagged;
        std::optional<Bytes> h264;
    };
    const Case cases[] = {
        {"empty", {}, false, std::nullopt},
        {"the tag alone", {0x01}, true, std::nullopt},
        {"tag and one byte", {0x01, 0x00}, true, Bytes{0x00}},
        {"tagged access unit", {0x01, 0x00, 0x00, 0x00, 0x01, 0x67}, true, Bytes{0x00, 0x00, 0x00, 0x01, 0x67}},
        {"another first byte", {0x02, 0x41}, false, std::nullopt},
        {"JPEG image", {0xFF, 0xD8, 0xFF, 0xE0}, false, std::nullopt},
        {"JSON message", bytesFrom(R"({"type":"streamStatus"})"), false, std::nullopt},
        {"tag byte later", {0x00, 0x01, 0x01}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isTagged(c.payload), c.tagged);
        EXPECT_EQ(untag(c.payload), c.h264);
    }
}

TEST(AmbervaleMediaFrame, TagPutsOneByteInFront) {
    EXPECT_EQ(tag(Bytes{}), Bytes{0x01});
    EXPECT_EQ(tag(Bytes{0xFF, 0xD8}), (Bytes{0x01, 0xFF, 0xD8}));
    EXPECT_EQ(AmbervaleMediaFrame::tagByte, 0x01);
}

TEST(AmbervaleMediaFrame, UntagGivesBackWhatWasTagged) {
    std::vector<Bytes> inputs{{0x00}, {0x01}, {0x01, 0x01}, Bytes(100000, 0xAB)};
    Bytes counting(256);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    inputs.push_back(counting);
    for (const Bytes& input : inputs) {
        Bytes tagged = tag(input);
        EXPECT_EQ(tagged.size(), input.size() + 1);
        EXPECT_TRUE(isTagged(tagged));
        EXPECT_EQ(untag(tagged), input);
    }
}

TEST(AmbervaleMediaFrame, ReaderKeepsOnlyH264PayloadsOfAFramedStream) {
    // A viewer's stream as the media port sends it: status JSON, a JPEG while
    // no H.264 frame is ready, then H.264 access units.
    Bytes stream;
    auto append = [&](const Bytes& payload) {
        Bytes framed = AmbervaleFraming::frame(payload);
        stream.insert(stream.end(), framed.begin(), framed.end());
    };
    append(bytesFrom(R"({"type":"streamStatus","codec":"h264"})"));
    append(Bytes{0xFF, 0xD8, 0xFF, 0xD9});
    append(tag(Bytes{0x00, 0x00, 0x00, 0x01, 0x65, 0x88}));
    append(tag(Bytes{}));
    append(tag(Bytes{0x00, 0x00, 0x01, 0x41}));

    std::vector<Bytes> kept;
    while (auto payload = AmbervaleFraming::nextFrame(stream)) {
        if (auto h264 = untag(*payload)) kept.push_back(*h264);
    }
    EXPECT_TRUE(stream.empty());
    EXPECT_EQ(kept, (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x01, 0x65, 0x88}, {0x00, 0x00, 0x01, 0x41}}));
}

}  // namespace
}  // namespace velto
