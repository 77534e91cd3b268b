#include "protocol/wire/AmbervaleInputError.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

AmbervaleInputError withCode(std::string code) {
    AmbervaleInputError error;
    error.code = std::move(code);
    error.message = "m";
    return error;
}

const char* kFullInputError =
    R"({"type":"inputError","seq":12,"code":"device-not-booted","message":"device X is not booted",)"
    R"("udid":"X","bootedDevices":[{"udid":"B1","name":"iPhone 15","state":"Booted","viewers":0,)"
    R"("hasSession":false}]})";

TEST(AmbervaleInputError, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleInputError>(kFullInputError);
    test::expectRoundTrip<AmbervaleInputError>(R"({"type":"inputError","code":"bad-request","message":""})");
    test::expectRoundTrip<AmbervaleInputError>(
        R"({"type":"inputError","code":"some-future-code","message":"m","bootedDevices":[]})");
}

TEST(AmbervaleInputError, KeyRules) {
    test::expectRequiredKeys<AmbervaleInputError>(kFullInputError, {"type", "code", "message"});
    test::expectOptionalKeys<AmbervaleInputError>(kFullInputError, {"seq", "udid"});
    Json listAsObject = parseJSON(kFullInputError);
    listAsObject["bootedDevices"] = Json::object();
    EXPECT_THROW(AmbervaleInputError::fromJSON(listAsObject), DecodingError);
}

TEST(AmbervaleInputError, NullListIsAbsentWhileEmptyListIsKept) {
    auto fromNull = AmbervaleInputError::fromJSON(
        parseJSON(R"({"type":"inputError","code":"unknown-device","message":"m","bootedDevices":null})"));
    auto fromEmpty = AmbervaleInputError::fromJSON(
        parseJSON(R"({"type":"inputError","code":"unknown-device","message":"m","bootedDevices":[]})"));
    EXPECT_FALSE(fromNull.bootedDevices);
    ASSERT_TRUE(fromEmpty.bootedDevices);
    EXPECT_TRUE(fromEmpty.bootedDevices->empty());
    EXPECT_NE(fromNull, fromEmpty);
    EXPECT_FALSE(fromNull.toJSON().contains("bootedDevices"));
    EXPECT_EQ(fromEmpty.toJSON().at("bootedDevices"), Json::array());
}

TEST(AmbervaleInputError, ABadDeviceInTheListFailsTheWholeError) {
    EXPECT_THROW(AmbervaleInputError::fromJSON(parseJSON(
                     R"({"type":"inputError","code":"unknown-device","message":"m",)"
                     R"("bootedDevices":[{"udid":"B1","name":"n","state":"Booted","viewers":0}]})")),
                 DecodingError);
}

TEST(AmbervaleInputError, MadeFromACodeCarriesItsRawText) {
    auto error = AmbervaleInputError::make(AmbervaleInputChannel::ErrorCode::credentialRequired,
                                           "send a pin or ticket first", 3);
    EXPECT_EQ(error.toJSON(), parseJSON(R"({"type":"inputError","seq":3,"code":"credential-required",)"
                                        R"("message":"send a pin or ticket first"})"));
    EXPECT_EQ(error.errorCode(), AmbervaleInputChannel::ErrorCode::credentialRequired);
    EXPECT_FALSE(withCode("Bad-Request").errorCode());
}

TEST(AmbervaleInputError, ThrownErrorCarriesTheReply) {
    auto error = AmbervaleInputError::make(AmbervaleInputChannel::ErrorCode::hidUnavailable, "no HID", 8, "U1");
    try {
        error.raise();
        FAIL() << "raise returned";
    } catch (const Error& thrown) {
        EXPECT_EQ(thrown.domain(), "AmbervaleInput");
        EXPECT_EQ(thrown.code(), static_cast<std::int64_t>(AmbervaleInputChannel::ErrorCode::hidUnavailable));
        EXPECT_EQ(thrown.message(), "no HID");
        auto* failure = dynamic_cast<const AmbervaleInputError::Failure*>(&thrown);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->reply(), error);
    }
    EXPECT_EQ(AmbervaleInputError::Failure(withCode("odd")).code(), -1);
}

}  // namespace
}  // namespace velto
