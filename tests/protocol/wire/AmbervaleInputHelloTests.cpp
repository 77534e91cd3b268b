#include "protocol/wire/AmbervaleInputHello.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullInputHello =
    R"({"type":"inputHello","ok":true,"armed":true,"inputPort":27824,"credential":"pin",)"
    R"("message":"connection armed by pairing PIN"})";

TEST(AmbervaleInputHello, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleInputHello>(kFullInputHello);
    test::expectRoundTrip<AmbervaleInputHello>(
        R"({"type":"inputHello","ok":true,"armed":true,"inputPort":0,"credential":"ticket"})");
}

TEST(AmbervaleInputHello, KeyRules) {
    test::expectRequiredKeys<AmbervaleInputHello>(kFullInputHello, {"type", "ok", "armed", "inputPort", "credential"});
    test::expectOptionalKeys<AmbervaleInputHello>(kFullInputHello, {"message"});
}

TEST(AmbervaleInputHello, FlagsAreBooleansNotNumbers) {
    for (const char* text : {R"({"type":"inputHello","ok":1,"armed":true,"inputPort":1,"credential":"pin"})",
                             R"({"type":"inputHello","ok":true,"armed":"true","inputPort":1,"credential":"pin"})",
                             R"({"type":"inputHello","ok":true,"armed":true,"inputPort":1.5,"credential":"pin"})"}) {
        EXPECT_THROW(AmbervaleInputHello::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

TEST(AmbervaleInputHello, BuiltReplyHasTheWireForm) {
    AmbervaleInputHello hello{"inputHello", true, true, 27824, "ticket", "connection armed by capability ticket"};
    EXPECT_EQ(writeCompactJSON(hello.toJSON()),
              R"({"armed":true,"credential":"ticket","inputPort":27824,"message":"connection armed by capability )"
              R"(ticket","ok":true,"type":"inputHello"})");
}

}  // namespace
}  // namespace velto
