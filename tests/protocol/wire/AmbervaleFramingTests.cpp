#include <gtest/gtest.h>

#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/AmbervaleRPCRequest.hpp"

namespace velto::AmbervaleFraming {
namespace {

TEST(AmbervaleFraming, FrameVectors) {
    EXPECT_EQ(frame(std::string_view("{}")), (Bytes{0, 0, 0, 2, 0x7B, 0x7D}));
    EXPECT_EQ(frame(std::string_view("")), (Bytes{0, 0, 0, 0}));
    auto big = frame(std::string(256, 'x'));
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 4), (Bytes{0, 0, 1, 0}));
    EXPECT_EQ(big.size(), 260u);
}

TEST(AmbervaleFraming, NextFrameVectors) {
    Bytes three{0, 0, 0};
    EXPECT_FALSE(nextFrame(three));
    EXPECT_EQ(three.size(), 3u);

    Bytes partial{0, 0, 0, 5, 0x68, 0x65};
    EXPECT_FALSE(nextFrame(partial));
    EXPECT_EQ(partial, (Bytes{0, 0, 0, 5, 0x68, 0x65}));

    Bytes withTail{0, 0, 0, 2, 0x7B, 0x7D, 0};
    EXPECT_EQ(nextFrame(withTail), (Bytes{0x7B, 0x7D}));
    EXPECT_EQ(withTail, (Bytes{0}));

    Bytes empty{0, 0, 0, 0, 9};
    EXPECT_EQ(nextFrame(empty), Bytes{});
    EXPECT_EQ(empty, (Bytes{9}));

    Bytes huge{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    EXPECT_FALSE(nextFrame(huge));
    EXPECT_EQ(huge.size(), 7u);
    EXPECT_EQ(announcedLength(huge), 4294967295u);
}

TEST(AmbervaleFraming, TwoFramesInOneBufferComeOutInOrder) {
    Bytes buffer = frame(std::string_view("first"));
    auto second = frame(std::string_view("second"));
    buffer.insert(buffer.end(), second.begin(), second.end());
    EXPECT_EQ(textFrom(*nextFrame(buffer)), "first");
    EXPECT_EQ(textFrom(*nextFrame(buffer)), "second");
    EXPECT_FALSE(nextFrame(buffer));
    EXPECT_TRUE(buffer.empty());
}

// Feeds a stream of three frames one split at a time: whatever the split
// point, every frame is decoded exactly once and in order.
TEST(AmbervaleFraming, StreamSplitAtEveryByteBoundaryDecodesEachFrameOnce) {
    Bytes stream;
    const std::vector<std::string> payloads = {R"({"jsonrpc":"2.0","id":"1","method":"ping"})", "",
                                               R"({"jsonrpc":"2.0","id":"2","method":"ambervale.info"})"};
    for (const auto& p : payloads) {
        auto f = frame(std::string_view(p));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        Bytes buffer;
        std::vector<std::string> seen;
        auto drain = [&] {
            while (auto payload = nextFrame(buffer)) seen.push_back(textFrom(*payload));
        };
        buffer.insert(buffer.end(), stream.begin(), stream.begin() + static_cast<long>(split));
        drain();
        buffer.insert(buffer.end(), stream.begin() + static_cast<long>(split), stream.end());
        drain();
        EXPECT_EQ(seen, payloads) << "split at " << split;
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(AmbervaleFraming, ByteByByteDeliveryDecodesOnce) {
    auto f = encode(AmbervaleRPCRequest("1", AmbervaleRPCMethod::ping));
    Bytes buffer;
    int frames = 0;
    for (auto byte : f) {
        buffer.push_back(byte);
        while (auto payload = nextFrame(buffer)) {
            ++frames;
            auto r = AmbervaleRPCRequest::fromJSON(parseJSON(textFrom(*payload)));
            EXPECT_EQ(r.method, "ping");
        }
    }
    EXPECT_EQ(frames, 1);
}

}  // namespace
}  // namespace velto::AmbervaleFraming
