#include "protocol/wire/AmbervaleMacWindow.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullMacWindow =
    R"({"windowID":812,"title":"main.swift — Project","ownerName":"Editor","bundleID":"com.example.Editor",)"
    R"("width":1440,"height":900})";

TEST(AmbervaleMacWindow, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMacWindow>(kFullMacWindow);
    test::expectRoundTrip<AmbervaleMacWindow>(
        R"({"windowID":1,"title":"","ownerName":"Finder","width":0,"height":0})");
}

TEST(AmbervaleMacWindow, KeyRules) {
    test::expectRequiredKeys<AmbervaleMacWindow>(kFullMacWindow, {"windowID", "title", "ownerName", "width", "height"});
    test::expectOptionalKeys<AmbervaleMacWindow>(kFullMacWindow, {"bundleID"});
}

TEST(AmbervaleMacWindow, IdentityIsTheWindowNumber) {
    EXPECT_EQ(AmbervaleMacWindow::fromJSON(parseJSON(kFullMacWindow)).id(), 812);
}

}  // namespace
}  // namespace velto
