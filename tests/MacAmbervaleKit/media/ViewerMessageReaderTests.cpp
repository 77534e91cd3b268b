#include "MacAmbervaleKit/media/ViewerMessageReader.hpp"

#include <gtest/gtest.h>

#include "protocol/wire/AmbervaleFraming.hpp"

namespace velto {
namespace {

Bytes framed(std::string_view payload) { return AmbervaleFraming::frame(payload); }

Bytes message(const std::string& type, const std::string& extra = "") {
    return framed(R"({"type":")" + type + R"(","x":0,"y":0)" + extra + "}");
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::string> typesOf(const std::vector<AmbervaleTouchEvent>& messages) {
    std::vector<std::string> types;
    for (const auto& m : messages) types.push_back(m.type);
    return types;
}

TEST(ViewerMessageReader, PointerMotionIsReducedToTheNewestOfEachRunWithinOneRead) {
    struct Case {
        std::vector<std::string> sent;
        std::vector<std::string> handled;
        // The x of the messages handled, to tell which of a run was kept.
        std::vector<double> xs;
    };
    const std::vector<Case> cases = {
        {{"move", "move", "tap", "move"}, {"move", "tap", "move"}, {1, 2, 3}},
        {{"move", "hover", "move"}, {"move", "hover", "move"}, {0, 1, 2}},
        {{"scroll", "scroll", "scroll"}, {"scroll"}, {2}},
        {{"hover", "hover", "streamHealth"}, {"hover", "streamHealth"}, {1, 2}},
        {{"tap", "tap"}, {"tap", "tap"}, {0, 1}},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            const Bytes one = framed(R"({"type":")" + c.sent[i] + R"(","x":)" + std::to_string(i) + R"(,"y":0})");
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        ViewerMessageReader reader;
        const auto batch = reader.feed(bytes);
        EXPECT_EQ(typesOf(batch.messages), c.handled) << c.sent.size();
        std::vector<double> xs;
        for (const auto& m : batch.messages) xs.push_back(m.x);
        EXPECT_EQ(xs, c.xs);
    }
}

TEST(ViewerMessageReader, MotionInSeparateReadsIsNotCoalesced) {
    ViewerMessageReader reader;
    EXPECT_EQ(typesOf(reader.feed(message("move")).messages), std::vector<std::string>{"move"});
    EXPECT_EQ(typesOf(reader.feed(message("move")).messages), std::vector<std::string>{"move"});
}

TEST(ViewerMessageReader, PayloadsThatAreNoControlRecordAreDroppedAndTheRestHandled) {
    const Bytes bytes = joined({
        framed(R"({"type":"streamHello","text":"x"})"),   // no x and y
        framed(""),                                       // length 0
        framed("[1,2]"),                                  // not an object
        framed(R"({"type":5,"x":0,"y":0})"),              // wrong member type
        framed("\xff\xfe"),                               // not JSON
        framed(R"({"type":"streamHello","x":0,"y":0})"),  // the same control message, complete
    });
    ViewerMessageReader reader;
    const auto batch = reader.feed(bytes);
    EXPECT_EQ(typesOf(batch.messages), std::vector<std::string>{"streamHello"});
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(ViewerMessageReader, AMessageSplitAcrossReadsIsHandledOnceComplete) {
    const Bytes whole = message("tap", R"(,"seq":9)");
    ViewerMessageReader reader;
    EXPECT_TRUE(reader.feed(std::span(whole).first(2)).messages.empty());
    EXPECT_TRUE(reader.feed(std::span(whole).subspan(2, 5)).messages.empty());
    EXPECT_EQ(reader.buffered(), 7u);
    const auto batch = reader.feed(std::span(whole).subspan(7));
    ASSERT_EQ(batch.messages.size(), 1u);
    EXPECT_EQ(batch.messages[0].seq, 9);
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(ViewerMessageReader, ALengthBeyondOneMebibyteIsRefusedBeforeItsBytesAreKept) {
    const Bytes header = {0x00, 0x10, 0x00, 0x01};  // 1048577
    Bytes bytes = joined({message("tap"), header});
    bytes.resize(bytes.size() + 1000, 'x');
    ViewerMessageReader reader;
    const auto batch = reader.feed(bytes);
    EXPECT_EQ(typesOf(batch.messages), std::vector<std::string>{"tap"});
    EXPECT_EQ(batch.oversizedLength, 1048577u);
    EXPECT_EQ(reader.buffered(), 0u);
    // Nothing after the refusal is read any more.
    const auto later = reader.feed(message("tap"));
    EXPECT_TRUE(later.messages.empty());
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(ViewerMessageReader, AMessageOfExactlyTheCapIsBufferedInReadsAndHandled) {
    // A JSON object padded with blanks to exactly 1 MiB.
    std::string payload = R"({"type":"key","x":0,"y":0,"text":"a"})";
    payload.append(ViewerMessageReader::kMaxMessageBytes - payload.size(), ' ');
    const Bytes bytes = joined({framed(payload), message("tap")});
    ViewerMessageReader reader;
    std::vector<std::string> handled;
    std::size_t most = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += ViewerMessageReader::kMaxReadBytes) {
        const std::size_t count = std::min(ViewerMessageReader::kMaxReadBytes, bytes.size() - offset);
        const auto batch = reader.feed(std::span(bytes).subspan(offset, count));
        EXPECT_FALSE(batch.oversizedLength);
        for (const auto& m : batch.messages) handled.push_back(m.type);
        most = std::max(most, reader.buffered());
    }
    EXPECT_EQ(handled, (std::vector<std::string>{"key", "tap"}));
    EXPECT_LE(most, AmbervaleFraming::kHeaderSize + ViewerMessageReader::kMaxMessageBytes +
                        ViewerMessageReader::kMaxReadBytes);
}

}  // namespace
}  // namespace velto
