#include "protocol/wire/AmbervaleListeningPort.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullListeningPort = R"({"port":5173,"process":"node","command":"node /usr/local/bin/vite","pid":48211})";

TEST(AmbervaleListeningPort, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleListeningPort>(kFullListeningPort);
    test::expectRoundTrip<AmbervaleListeningPort>(R"({"port":22})");
}

TEST(AmbervaleListeningPort, KeyRules) {
    test::expectRequiredKeys<AmbervaleListeningPort>(kFullListeningPort, {"port"});
    test::expectOptionalKeys<AmbervaleListeningPort>(kFullListeningPort, {"process", "command", "pid"});
}

TEST(AmbervaleListeningPort, APortAloneIsASingleKeyObject) {
    AmbervaleListeningPort port;
    port.port = 8080;
    EXPECT_EQ(writeCompactJSON(port.toJSON()), R"({"port":8080})");
    EXPECT_EQ(port.id(), 8080);
}

}  // namespace
}  // namespace velto
