#include "protocol/wire/AmbervaleSimulatorInfo.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullSimulatorInfo =
    R"({"udid":"5A1F3C2E-9B7D-4E11-8C0A-2F6D9E3B1A77","name":"iPhone 15 Pro","state":"Booted",)"
    R"("runtime":"com.apple.CoreSimulator.SimRuntime.iOS-17-5"})";

TEST(AmbervaleSimulatorInfo, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleSimulatorInfo>(kFullSimulatorInfo);
    test::expectRoundTrip<AmbervaleSimulatorInfo>(R"({"udid":"","name":"","state":"Shutdown","runtime":""})");
}

TEST(AmbervaleSimulatorInfo, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleSimulatorInfo>(kFullSimulatorInfo, {"udid", "name", "state", "runtime"});
}

TEST(AmbervaleSimulatorInfo, ExtraKeysAreDroppedAndIdentityIsTheUDID) {
    Json json = parseJSON(kFullSimulatorInfo);
    json["isAvailable"] = true;
    auto info = AmbervaleSimulatorInfo::fromJSON(json);
    EXPECT_FALSE(info.toJSON().contains("isAvailable"));
    EXPECT_EQ(test::canonical(info.toJSON()), test::canonical(parseJSON(kFullSimulatorInfo)));
    EXPECT_EQ(info.id(), "5A1F3C2E-9B7D-4E11-8C0A-2F6D9E3B1A77");
}

}  // namespace
}  // namespace velto
