#include "protocol/wire/AmbervaleStreamInfo.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullStreamInfo =
    R"({"mediaPort":27822,"width":1179,"height":2556,"transport":"framed-jpeg","sessionKey":"sim:abc",)"
    R"("sessionCount":2,"sessionLimit":4,"inputPort":27824})";

TEST(AmbervaleStreamInfo, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleStreamInfo>(kFullStreamInfo);
    test::expectRoundTrip<AmbervaleStreamInfo>(R"({"mediaPort":1,"width":0,"height":0,"transport":""})");
}

TEST(AmbervaleStreamInfo, KeyRules) {
    test::expectRequiredKeys<AmbervaleStreamInfo>(kFullStreamInfo, {"mediaPort", "width", "height", "transport"});
    test::expectOptionalKeys<AmbervaleStreamInfo>(kFullStreamInfo, {"sessionKey", "sessionCount", "sessionLimit", "inputPort"});
}

}  // namespace
}  // namespace velto
