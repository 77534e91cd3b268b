#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/relay/RelayFrame.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/relay/RelayURL.hpp"

namespace velto {
namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(RelayFrame, EncodesTheHelloAndADataFrameByteForByte) {
    EXPECT_EQ(RelayFrame::encode(RelayFrameType::hello, RelayChannel::control, 0),
              bytes({0, 0, 0, 6, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(RelayFrame::encode(RelayFrameType::data, RelayChannel::ssh, 7, "abc"),
              bytes({0, 0, 0, 9, 2, 1, 0, 0, 0, 7, 0x61, 0x62, 0x63}));
    EXPECT_EQ(RelayFrame::encode(RelayFrameType::close, RelayChannel::media, 0x01020304),
              bytes({0, 0, 0, 6, 3, 3, 1, 2, 3, 4}));
}

struct DecodeCase {
    const char* name;
    std::string message;
    std::optional<RelayFrameType> type;  // none: refused
    RelayChannel channel = RelayChannel::control;
    std::uint32_t streamId = 0;
    std::string payload;
};

TEST(RelayFrame, DecodesEveryKindAndRefusesWhatIsNoFrame) {
    const std::string big(RelayFrame::maxMessageSize - RelayFrame::headerSize, 'x');
    const DecodeCase cases[] = {
        {"open", bytes({0, 0, 0, 6, 1, 2, 0, 0, 0, 9}), RelayFrameType::open, RelayChannel::agent, 9, ""},
        {"data", bytes({0, 0, 0, 9, 2, 1, 0, 0, 0, 7, 'a', 'b', 'c'}), RelayFrameType::data, RelayChannel::ssh, 7,
         "abc"},
        {"close", bytes({0, 0, 0, 6, 3, 3, 0, 0, 1, 0}), RelayFrameType::close, RelayChannel::media, 256, ""},
        {"hello", bytes({0, 0, 0, 6, 4, 0, 0, 0, 0, 0}), RelayFrameType::hello, RelayChannel::control, 0, ""},
        {"helloAck with payload", bytes({0, 0, 0, 7, 5, 1, 0, 0, 0, 3, 'z'}), RelayFrameType::helloAck,
         RelayChannel::ssh, 3, "z"},
        {"error", bytes({0, 0, 0, 8, 6, 0, 0, 0, 0, 0, 'n', 'o'}), RelayFrameType::error, RelayChannel::control, 0,
         "no"},
        {"data of exactly ten bytes", bytes({0, 0, 0, 6, 2, 1, 0, 0, 0, 7}), RelayFrameType::data,
         RelayChannel::ssh, 7, ""},
        {"length field larger than the message", bytes({0xff, 0xff, 0xff, 0xff, 2, 1, 0, 0, 0, 7, 'q'}),
         RelayFrameType::data, RelayChannel::ssh, 7, "q"},
        {"length field smaller than the message", bytes({0, 0, 0, 0, 2, 1, 0, 0, 0, 7, 'q', 'r'}),
         RelayFrameType::data, RelayChannel::ssh, 7, "qr"},
        {"channel above media reads as control", bytes({0, 0, 0, 6, 1, 7, 0, 0, 0, 2}), RelayFrameType::open,
         RelayChannel::control, 2, ""},
        {"largest message", bytes({0, 0, 0, 0, 2, 3, 0, 0, 0, 1}) + big, RelayFrameType::data,
         RelayChannel::media, 1, big},
        {"empty", "", std::nullopt, RelayChannel::control, 0, ""},
        {"truncated header", bytes({0, 0, 0, 6, 4, 0, 0, 0, 0}), std::nullopt, RelayChannel::control, 0, ""},
        {"type zero", bytes({0, 0, 0, 6, 0, 0, 0, 0, 0, 0}), std::nullopt, RelayChannel::control, 0, ""},
        {"type seven", bytes({0, 0, 0, 6, 7, 0, 0, 0, 0, 0}), std::nullopt, RelayChannel::control, 0, ""},
        {"type 255", bytes({0, 0, 0, 6, 0xff, 1, 0, 0, 0, 1}), std::nullopt, RelayChannel::control, 0, ""},
        {"oversized", bytes({0, 0, 0, 0, 2, 3, 0, 0, 0, 1}) + big + "x", std::nullopt, RelayChannel::control, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = RelayFrame::decode(c.message);
        ASSERT_EQ(frame.has_value(), c.type.has_value());
        if (!frame) continue;
        EXPECT_EQ(frame->type, *c.type);
        EXPECT_EQ(frame->channel, c.channel);
        EXPECT_EQ(frame->streamId, c.streamId);
        EXPECT_EQ(frame->payload, c.payload);
    }
}

TEST(RelayURL, TakesWsAndWssAddressesApartAndRefusesOthers) {
    auto plain = RelayURL::parse("ws://127.0.0.1:8080/v1/relay?device=d&access_token=t");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->secure);
    EXPECT_EQ(plain->host, "127.0.0.1");
    EXPECT_EQ(plain->port, 8080);
    EXPECT_EQ(plain->target, "/v1/relay?device=d&access_token=t");

    auto secure = RelayURL::parse("WSS://relay.example.test");
    ASSERT_TRUE(secure);
    EXPECT_TRUE(secure->secure);
    EXPECT_EQ(secure->port, 443);
    EXPECT_EQ(secure->target, "/");

    auto v6 = RelayURL::parse("ws://[::1]:9/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");

    for (const char* bad : {"http://relay.test/", "ws://", "ws://:80/", "ws://user@relay.test/", "ws://relay.test:0/",
                            "ws://relay.test:70000/", "ws://relay.test/a b", "ws://relay.test/#frag",
                            "ws://re lay.test/", "ws://[::1/"}) {
        EXPECT_FALSE(RelayURL::parse(bad)) << bad;
    }
}

TEST(RelayURL, EscapesEverythingButUnreservedCharactersInQueryValues) {
    EXPECT_EQ(urlQueryValue("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(urlQueryValue("a b&c=d+e/%"), "a%20b%26c%3Dd%2Be%2F%25");
    EXPECT_EQ(urlQueryValue("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace velto
