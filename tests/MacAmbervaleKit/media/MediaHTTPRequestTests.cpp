#include "MacAmbervaleKit/media/MediaHTTPRequest.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/media/MediaHTTPHeadReader.hpp"

namespace velto {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(MediaHTTPRequestTests, RequestLinesParseAsTheBridgeReadsThem) {
    struct Case {
        const char* head;
        bool valid;
        const char* method;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"GET /media/sessions HTTP/1.1", true, "GET", "/media/sessions", ""},
        {"get /media/h264.sse?tier=quality&x HTTP/1.1", true, "GET", "/media/h264.sse", "tier=quality&x"},
        {"GET /media/shot.png", true, "GET", "/media/shot.png", ""},
        {"OPTIONS   /a?b?c   HTTP/1.0 extra", true, "OPTIONS", "/a", "b?c"},
        {"GET /%41?q=%20 HTTP/1.1", true, "GET", "/%41", "q=%20"},
        {"GET", false, "", "", ""},
        {"", false, "", "", ""},
        {"   GET   ", false, "", "", ""},
        // A bare line feed does not end a line: no header is seen.
        {"GET /a\nHost: x", true, "GET", "/a\nHost:", ""},
    };
    for (const auto& c : cases) {
        const auto request = parseRequest(c.head);
        ASSERT_EQ(request.has_value(), c.valid) << c.head;
        if (!request) continue;
        EXPECT_EQ(request->method, c.method) << c.head;
        EXPECT_EQ(request->path, c.path) << c.head;
        EXPECT_EQ(request->query, c.query) << c.head;
    }
}

TEST(MediaHTTPRequestTests, HeaderNamesAreLowerCasedValuesTrimmedAndTheLastRepeatWins) {
    const auto request = parseRequest(
        "GET / HTTP/1.1\r\n Origin :\t https://a.example \r\nno colon here\r\nX-Dup: first\r\nx-dup: second\r\n"
        "\r\nHost: 127.0.0.1:80");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("origin"), "https://a.example");
    EXPECT_EQ(request->header("x-dup"), "second");
    // An empty line still counts as a line; what follows it is a header too.
    EXPECT_EQ(request->header("host"), "127.0.0.1:80");
    EXPECT_EQ(request->headers.size(), 3u);
}

TEST(MediaHTTPRequestTests, QueryValuesFollowTheBridgeRules) {
    struct Case {
        const char* query;
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"TIER=quality&tier=low", "tier", "quality"},
        {"tier", "tier", ""},
        {"tier=", "Tier", ""},
        {"&&target=sim:ab%20cd&", "target", "sim:ab cd"},
        {"udid=%zz", "udid", "%zz"},
        {"udid=50%", "udid", "50%"},
        {"udid=%ff", "udid", "%ff"},
        {"udid=a+b", "udid", "a+b"},
        {"udid=a=b", "udid", "a=b"},
        {"view=capacity", "tier", std::nullopt},
        {"", "tier", std::nullopt},
        {"tiers=1", "tier", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queryValue(c.query, c.name), c.value) << c.query << " / " << c.name;
    }
}

TEST(MediaHTTPRequestTests, ControlCharactersAreFoundAndEscapedForTheLog) {
    EXPECT_FALSE(holdsControlCharacter("https://a.example:8080"));
    using namespace std::string_view_literals;
    for (const auto bad : {"a\rb"sv, "a\nb"sv, "a\tb"sv, "\x7f"sv, "a\0b"sv, "\x1b[2J"sv}) {
        EXPECT_TRUE(holdsControlCharacter(bad)) << escapedForLog(bad);
    }
    EXPECT_EQ(escapedForLog("x\r\nmedia http fake\x7f\x1b"), "x\\r\\nmedia http fake\\x7f\\x1b");
    EXPECT_EQ(escapedForLog("caf\xC3\xA9"), "caf\xC3\xA9");
    // A header of any length costs the log a few hundred bytes.
    EXPECT_EQ(escapedForLog(std::string(100000, 'o')), std::string(256, 'o') + "\xE2\x80\xA6(100000 bytes)");
}

TEST(MediaHTTPRequestTests, TheHeadEndsOnlyAtCRLFCRLFAndIsBounded) {
    {
        MediaHTTPHeadReader reader;
        EXPECT_EQ(reader.feed(bytesOf("GET / HTTP/1.1\r\nHost: x\r")), MediaHTTPHeadReader::Outcome::needMore);
        EXPECT_EQ(reader.feed(bytesOf("\n\r\nbody that is never read")), MediaHTTPHeadReader::Outcome::complete);
        EXPECT_EQ(reader.head(), "GET / HTTP/1.1\r\nHost: x");
    }
    {
        MediaHTTPHeadReader reader;
        EXPECT_EQ(reader.feed(bytesOf("GET / HTTP/1.1\nHost: x\n\n")), MediaHTTPHeadReader::Outcome::needMore);
    }
    {
        MediaHTTPHeadReader reader;
        const std::string filler(MediaHTTPHeadReader::kMaxReceiveBytes, 'a');
        EXPECT_EQ(reader.feed(bytesOf(filler)), MediaHTTPHeadReader::Outcome::needMore);
        EXPECT_EQ(reader.feed(bytesOf("b")), MediaHTTPHeadReader::Outcome::tooLarge);
    }
    {
        // The terminator in the receive that crosses the bound still counts.
        MediaHTTPHeadReader reader;
        const std::string filler(MediaHTTPHeadReader::kMaxReceiveBytes - 2, 'a');
        EXPECT_EQ(reader.feed(bytesOf("GET / HTTP/1.1\r\nX: ")), MediaHTTPHeadReader::Outcome::needMore);
        EXPECT_EQ(reader.feed(bytesOf(filler + "\r\n\r\n")), MediaHTTPHeadReader::Outcome::complete);
    }
    {
        MediaHTTPHeadReader reader;
        EXPECT_EQ(reader.feed(bytesOf("GET /\xff HTTP/1.1\r\n\r\n")), MediaHTTPHeadReader::Outcome::complete);
        EXPECT_EQ(reader.head(), "GET /\xEF\xBF\xBD HTTP/1.1");
    }
}

}  // namespace
}  // namespace velto
