#include "protocol/wire/PadLinkRPCNotification.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

TEST(PadLinkRPCNotification, WithoutParamsHasTwoKeys) {
    PadLinkRPCNotification notification(PadLinkRPCEvent::terminalOut);
    EXPECT_EQ(writeCompactJSON(notification.toJSON()), R"({"jsonrpc":"2.0","method":"terminal.out"})");
}

TEST(PadLinkRPCNotification, WithParams) {
    AmbervaleJSON::Object params{{"id", "t1"}, {"data", "ls\n"}, {"n", 3}, {"more", AmbervaleJSON::null()}};
    PadLinkRPCNotification notification(PadLinkRPCEvent::notify, params);
    EXPECT_EQ(notification.toJSON(),
              parseJSON(R"({"jsonrpc":"2.0","method":"notify","params":{"id":"t1","data":"ls\n","n":3,"more":null}})"));
    EXPECT_EQ(PadLinkRPCNotification(PadLinkRPCEvent::notify, AmbervaleJSON::Object{}).toJSON(),
              parseJSON(R"({"jsonrpc":"2.0","method":"notify","params":{}})"));
}

TEST(PadLinkRPCNotification, PeerJSON) {
    for (const char* text : {R"({"jsonrpc":"2.0","method":"agent.patch","params":{"ops":[{"op":"add"}],"v":1.5}})",
                             R"({"jsonrpc":"2.0","method":"some.future.event"})"}) {
        SCOPED_TRACE(text);
        Json peer = parseJSON(text);
        EXPECT_EQ(test::canonical(PadLinkRPCNotification::fromJSON(peer).toJSON()), test::canonical(peer));
    }
    auto nullParams = PadLinkRPCNotification::fromJSON(parseJSON(R"({"jsonrpc":"2.0","method":"notify","params":null})"));
    EXPECT_FALSE(nullParams.params);
    for (const char* text : {R"({"method":"notify"})", R"({"jsonrpc":"2.0"})", R"({"jsonrpc":2,"method":"notify"})",
                             R"({"jsonrpc":"2.0","method":"notify","params":[1]})"}) {
        EXPECT_THROW(PadLinkRPCNotification::fromJSON(parseJSON(text)), DecodingError) << text;
    }
}

}  // namespace
}  // namespace velto
