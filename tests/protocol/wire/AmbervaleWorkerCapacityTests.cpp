#include "protocol/wire/AmbervaleWorkerCapacity.hpp"

#include <gtest/gtest.h>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kDevice =
    R"({"udid":"U1","name":"iPhone 15","state":"Booted","runtime":"iOS 17.5","sessionKey":"sim:u1",)"
    R"("viewers":2,"hasSession":true})";

const char* kFullWorkerCapacity =
    R"({"type":"workerCapacity","name":"Studio","agentPort":27821,"mediaPort":27822,"inputPort":27824,)"
    R"("mediaHTTPPort":27823,"sessions":[{"key":"sim:u1","kind":"simulator","label":"iPhone 15","udid":"U1",)"
    R"("isDefault":true,"viewers":2,"viewerLimit":5}],"sessionLimit":4,"viewerLimit":5,)"
    R"("devices":[{"udid":"U1","name":"iPhone 15","state":"Booted","viewers":2,"hasSession":true},)"
    R"({"udid":"U2","name":"iPad","state":"Shutdown","viewers":0,"hasSession":false}],)"
    R"("deviceCount":2,"bootedDeviceCount":1,"inputDeviceUDIDs":["U1"]})";

AmbervaleInputDevice device(std::string udid, std::string state) {
    return AmbervaleInputDevice{std::move(udid), "n", std::move(state), std::nullopt, std::nullopt, 0, false};
}

TEST(AmbervaleInputDevice, PeerJSONRoundTripsAndKeyRules) {
    test::expectRoundTrip<AmbervaleInputDevice>(kDevice);
    test::expectRoundTrip<AmbervaleInputDevice>(R"({"udid":"","name":"","state":"","viewers":0,"hasSession":false})");
    test::expectRequiredKeys<AmbervaleInputDevice>(kDevice, {"udid", "name", "state", "viewers", "hasSession"});
    test::expectOptionalKeys<AmbervaleInputDevice>(kDevice, {"runtime", "sessionKey"});
}

TEST(AmbervaleInputDevice, BootedStateIgnoresLetterCaseOnly) {
    for (const char* state : {"Booted", "booted", "BOOTED", "bOoTeD"}) EXPECT_TRUE(device("U", state).isBooted()) << state;
    for (const char* state : {"Shutdown", "Booting", " Booted", "Booted ", ""}) {
        EXPECT_FALSE(device("U", state).isBooted()) << state;
    }
}

TEST(AmbervaleWorkerCapacity, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleWorkerCapacity>(kFullWorkerCapacity);
    test::expectRoundTrip<AmbervaleWorkerCapacity>(
        R"({"type":"workerCapacity","name":"","agentPort":0,"mediaPort":0,"inputPort":0,"mediaHTTPPort":0,)"
        R"("sessions":[],"sessionLimit":0,"viewerLimit":0,"devices":[],"deviceCount":0,"bootedDeviceCount":0,)"
        R"("inputDeviceUDIDs":[]})");
}

TEST(AmbervaleWorkerCapacity, EveryKeyIsRequired) {
    test::expectRequiredKeys<AmbervaleWorkerCapacity>(
        kFullWorkerCapacity, {"type", "name", "agentPort", "mediaPort", "inputPort", "mediaHTTPPort", "sessionLimit", "viewerLimit",
                "deviceCount", "bootedDeviceCount"});
    // The lists: an empty list is a value, a missing or null one or an object is not.
    for (const char* key : {"sessions", "devices", "inputDeviceUDIDs"}) {
        SCOPED_TRACE(key);
        for (const Json& replacement : {Json(), Json::object(), Json("[]")}) {
            Json changed = parseJSON(kFullWorkerCapacity);
            changed[key] = replacement;
            EXPECT_THROW(AmbervaleWorkerCapacity::fromJSON(changed), DecodingError);
        }
        Json missing = parseJSON(kFullWorkerCapacity);
        missing.erase(key);
        EXPECT_THROW(AmbervaleWorkerCapacity::fromJSON(missing), DecodingError);
        Json empty = parseJSON(kFullWorkerCapacity);
        empty[key] = Json::array();
        EXPECT_NO_THROW(AmbervaleWorkerCapacity::fromJSON(empty));
    }
}

TEST(AmbervaleWorkerCapacity, NestedRecordsAreCheckedToo) {
    Json badSession = parseJSON(kFullWorkerCapacity);
    badSession["sessions"][0].erase("isDefault");
    EXPECT_THROW(AmbervaleWorkerCapacity::fromJSON(badSession), DecodingError);
    Json badDevice = parseJSON(kFullWorkerCapacity);
    badDevice["devices"][1]["viewers"] = "0";
    EXPECT_THROW(AmbervaleWorkerCapacity::fromJSON(badDevice), DecodingError);
    Json badUDID = parseJSON(kFullWorkerCapacity);
    badUDID["inputDeviceUDIDs"] = parseJSON(R"(["U1",2])");
    EXPECT_THROW(AmbervaleWorkerCapacity::fromJSON(badUDID), DecodingError);
}

TEST(AmbervaleWorkerCapacity, ReportCountsBootedDevicesInTheirOrder) {
    auto report = AmbervaleWorkerCapacity::report(
        "Studio", 27821, 27822, 27824, 27823, {}, 4, 5,
        {device("A", "Booted"), device("B", "Shutdown"), device("C", "booted")});
    EXPECT_EQ(report.type, "workerCapacity");
    EXPECT_EQ(report.deviceCount, 3);
    EXPECT_EQ(report.bootedDeviceCount, 2);
    EXPECT_EQ(report.inputDeviceUDIDs, (std::vector<std::string>{"A", "C"}));
    // What goes out decodes to the same report.
    EXPECT_EQ(AmbervaleWorkerCapacity::fromJSON(parseJSON(writeCompactJSON(report.toJSON()))), report);
}

TEST(AmbervaleWorkerCapacity, HostWithoutACapacitySource) {
    auto report = AmbervaleWorkerCapacity::empty("Studio", 41000);
    EXPECT_EQ(report.toJSON(),
              parseJSON(R"({"type":"workerCapacity","name":"Studio","agentPort":0,"mediaPort":0,"inputPort":41000,)"
                        R"("mediaHTTPPort":0,"sessions":[],"sessionLimit":0,"viewerLimit":0,"devices":[],)"
                        R"("deviceCount":0,"bootedDeviceCount":0,"inputDeviceUDIDs":[]})"));
}

}  // namespace
}  // namespace velto
