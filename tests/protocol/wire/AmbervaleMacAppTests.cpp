#include "protocol/wire/AmbervaleMacApp.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullMacApp =
    R"({"bundleID":"com.example.Editor","name":"Editor","path":"/Applications/Editor.app","isRunning":true})";

TEST(AmbervaleMacApp, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMacApp>(kFullMacApp);
    test::expectRoundTrip<AmbervaleMacApp>(R"({"bundleID":"","name":"Tool","path":"/opt/Tool.app","isRunning":false})");
}

TEST(AmbervaleMacApp, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleMacApp>(kFullMacApp, {"bundleID", "name", "path", "isRunning"});
}

TEST(AmbervaleMacApp, IdentityFallsBackToThePath) {
    struct Case {
        AmbervaleMacApp app;
        std::string id;
    };
    const Case cases[] = {
        {{"com.example.Editor", "Editor", "/Applications/Editor.app", true}, "com.example.Editor"},
        {{"com.example.Editor", "Editor", "/Users/me/Editor.app", false}, "com.example.Editor"},
        {{"", "Tool", "/opt/Tool.app", false}, "/opt/Tool.app"},
        {{" ", "Blank", "/opt/Blank.app", false}, " "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.app.id(), c.id) << c.app.path;
}

}  // namespace
}  // namespace velto
