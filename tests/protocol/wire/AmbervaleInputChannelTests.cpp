#include "protocol/wire/AmbervaleInputChannel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/wire/AmbervaleFraming.hpp"

namespace velto::AmbervaleInputChannel {
namespace {

TEST(AmbervaleInputChannel, RawTextsOfEveryCaseInTheirOrder) {
    EXPECT_EQ(kRequests.raw, (std::array<std::string_view, 4>{"inputHello", "inputInfo", "inputPing", "input"}));
    EXPECT_EQ(kResponses.raw, (std::array<std::string_view, 4>{"inputAck", "inputInfo", "inputPong", "inputError"}));
    EXPECT_EQ(kErrorCodes.raw,
              (std::array<std::string_view, 8>{"bad-request", "missing-udid", "unknown-device", "device-not-booted",
                                               "unsupported-event", "credential-required", "hid-unavailable",
                                               "apply-failed"}));
    EXPECT_EQ(rawValue(ErrorCode::missingUDID), "missing-udid");
    EXPECT_EQ(rawValue(Request::input), "input");
    EXPECT_EQ(rawValue(Response::inputPong), "inputPong");
}

TEST(AmbervaleInputChannel, ParsingIsExactAndCaseSensitive) {
    EXPECT_EQ(parseErrorCode("bad-request"), ErrorCode::badRequest);
    EXPECT_EQ(parseErrorCode("credential-required"), ErrorCode::credentialRequired);
    for (const char* text : {"Bad-Request", "bad_request", " bad-request", "bad-request ", "", "badRequest"}) {
        EXPECT_FALSE(parseErrorCode(text)) << text;
    }
    EXPECT_EQ(parseRequest("inputPing"), Request::inputPing);
    EXPECT_FALSE(parseRequest("inputping"));
    EXPECT_FALSE(parseRequest("inputAck"));
    EXPECT_EQ(parseResponse("inputInfo"), Response::inputInfo);
    EXPECT_FALSE(parseResponse("workerCapacity"));
}

TEST(AmbervaleInputChannel, SupportedEventTypes) {
    for (const char* type : {"down", "up", "move", "tap", "swipe", "home", "lock", "appSwitcher", "typeText", "key"}) {
        EXPECT_TRUE(isSupportedEventType(type)) << type;
    }
    for (const char* type : {"AppSwitcher", "Tap", "scroll", "hover", "", "tap ", "typetext", "KEY", "click"}) {
        EXPECT_FALSE(isSupportedEventType(type)) << type;
    }
}

TEST(AmbervaleInputChannel, PayloadLengthBounds) {
    struct Case {
        std::uint64_t length;
        bool accepted;
    };
    for (auto [length, accepted] : std::vector<Case>{{0, false}, {1, true}, {65536, true}, {65537, false},
                                                     {0xFFFFFFFFull, false}}) {
        EXPECT_EQ(acceptsPayloadLength(length), accepted) << length;
    }
}

TEST(AmbervaleInputChannel, BoundAppliesToTheLengthAFrameHeaderAnnounces) {
    // The largest accepted payload and one byte more, as a reader sees them.
    Bytes largest = AmbervaleFraming::frame(std::string(maxFrameBytes, 'x'));
    Bytes tooLong = AmbervaleFraming::frame(std::string(maxFrameBytes + 1, 'x'));
    EXPECT_TRUE(acceptsPayloadLength(*AmbervaleFraming::announcedLength(largest)));
    EXPECT_FALSE(acceptsPayloadLength(*AmbervaleFraming::announcedLength(tooLong)));
}

}  // namespace
}  // namespace velto::AmbervaleInputChannel
