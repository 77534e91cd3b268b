#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "protocol/http/HTTPError.hpp"
#include "protocol/http/SSELineSplitter.hpp"

namespace velto {
namespace {

using ::testing::ElementsAre;

// The lines a stream gives when it arrives in the given reads.
std::vector<std::string> linesOf(const std::vector<std::string>& reads) {
    std::vector<std::string> lines;
    SSELineSplitter splitter([&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    for (const auto& read : reads) splitter.feed(read);
    splitter.finish();
    return lines;
}

TEST(SSELineSplitter, EndsLinesAtEveryKindOfBreakAndDropsEmptyOnes) {
    struct Case {
        std::string stream;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"a\nb\n", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\r\n\rb", {"a", "b"}},
        {"\n\n\r\r\n", {}},
        {"data: x\r\r\ndata: y", {"data: x", "data: y"}},
        {"last line without a break", {"last line without a break"}},
    };
    for (const auto& c : cases) EXPECT_EQ(linesOf({c.stream}), c.lines) << c.stream;
}

TEST(SSELineSplitter, EverySplitPointGivesTheSameLines) {
    // CRLF, a lone CR, and two- to four-byte characters, so the splits fall
    // between CR and LF and inside characters.
    const std::string stream = "event: x\r\ndata: {\"d\":\"é€😀\"}\rdata: [DONE]\n\r\n: note\r\ndata: ü";
    const auto whole = linesOf({stream});
    ASSERT_THAT(whole, ElementsAre("event: x", "data: {\"d\":\"é€😀\"}", "data: [DONE]", ": note", "data: ü"));
    for (std::size_t at = 0; at <= stream.size(); ++at) {
        EXPECT_EQ(linesOf({stream.substr(0, at), stream.substr(at)}), whole) << "split at " << at;
    }
    std::vector<std::string> bytes;
    for (const char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(linesOf(bytes), whole);
}

TEST(SSELineSplitter, AnInvalidByteBecomesOneReplacementCharacter) {
    EXPECT_THAT(linesOf({"a\xff" "b\n", "c\xe2\x82\n"}), ElementsAre("a\xEF\xBF\xBD" "b", "c\xEF\xBF\xBD"));
}

TEST(SSELineSplitter, StopsHandingOnLinesOnceTheSinkSaysSo) {
    std::vector<std::string> lines;
    SSELineSplitter splitter([&](std::string_view line) {
        lines.emplace_back(line);
        return line != "stop";
    });
    EXPECT_FALSE(splitter.feed("one\nstop\nafter\n"));
    EXPECT_FALSE(splitter.feed("more\n"));
    EXPECT_FALSE(splitter.finish());
    EXPECT_THAT(lines, ElementsAre("one", "stop"));
}

TEST(SSELineSplitter, ALineOverSixteenMebibytesFailsWhetherItArrivesWholeOrInPieces) {
    const std::string longest(SSELineSplitter::maximumLineBytes, 'x');
    std::size_t length = 0;
    SSELineSplitter fits([&](std::string_view line) {
        length = line.size();
        return true;
    });
    fits.feed(longest.substr(0, 1000));
    fits.feed(longest.substr(1000) + "\n");
    EXPECT_EQ(length, SSELineSplitter::maximumLineBytes);

    for (const bool inPieces : {false, true}) {
        SSELineSplitter splitter([](std::string_view) { return true; });
        try {
            if (inPieces) {
                splitter.feed(longest);
                splitter.feed("x");
            } else {
                splitter.feed(longest + "x\n");
            }
            ADD_FAILURE() << "no failure, in pieces: " << inPieces;
        } catch (const HTTPError& error) {
            EXPECT_EQ(error.kind(), HTTPError::Kind::replyTooLarge);
            EXPECT_STREQ(error.what(), "A server-sent event line is longer than 16 MiB.");
        }
    }
}

}  // namespace
}  // namespace velto
