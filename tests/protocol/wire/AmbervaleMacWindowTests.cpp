#include "protocol/wire/AmbervaleMacWindow.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFull =
    R"({"windowID":812,"title":"main.swift — Project","ownerName":"Editor","bundleID":"com.example.Editor",)"
    R"("width":1440,"height":900})";

TEST(AmbervaleMacWindow, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleMacWindow>(kFull);
    test::expectRoundTrip<AmbervaleMacWindow>(
        R"({"windowID":1,"title":"","ownerName":"Finder","width":0,"height":0})");
}

TEST(AmbervaleMacWindow, KeyRules) {
    test::expectRequiredKeys<AmbervaleMacWindow>(kFull, {"windowID", "title", "ownerName", "width", "height"});
    test::expectOptionalKeys<AmbervaleMacWindow>(kFull, {"bundleID"});
}

TEST(AmbervaleMacWindow, IdentityIsTheWindowNumber) {
    EXPECT_EQ(AmbervaleMacWindow::fromJSON(parseJSON(kFull)).id(), 812);
}

}  // namespace
}  // namespace velto
