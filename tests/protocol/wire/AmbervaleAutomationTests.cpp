#include "protocol/wire/AmbervaleAutomation.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ListKeyChecks.hpp"
#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullAutomation =
    R"({"id":"A1","name":"Open editor","steps":[)"
    R"({"kind":"launchApp","id":"S1","bundleID":"com.example.Editor"},)"
    R"({"kind":"wait","id":"S2","milliseconds":500},)"
    R"({"kind":"click","id":"S3","x":10,"y":20.5}],)"
    R"("updatedAt":"2026-03-14T09:26:53Z"})";

TEST(AmbervaleAutomation, PeerJSONRoundTripsWithStepsInOrder) {
    test::expectRoundTrip<AmbervaleAutomation>(kFullAutomation);
    const auto automation = AmbervaleAutomation::fromJSON(parseJSON(kFullAutomation));
    ASSERT_EQ(automation.steps.size(), 3u);
    EXPECT_EQ(automation.steps[0].id, "S1");
    EXPECT_EQ(automation.steps[2].summary(), "Click 10.00, 20.50");
    EXPECT_EQ(automation.updatedAt, Date(std::chrono::seconds(1773480413)));
}

TEST(AmbervaleAutomation, KeyRules) {
    test::expectRequiredKeys<AmbervaleAutomation>(kFullAutomation, {"id", "name", "updatedAt"});
    test::expectRequiredListKeys<AmbervaleAutomation>(kFullAutomation, {"steps"});
}

TEST(AmbervaleAutomation, EmptyStepsReadAsNoSteps) {
    const auto automation =
        AmbervaleAutomation::fromJSON(parseJSON(R"({"id":"A","name":"","steps":[],"updatedAt":"2026-01-01T00:00:00Z"})"));
    EXPECT_TRUE(automation.steps.empty());
}

TEST(AmbervaleAutomation, OneBadStepFailsTheWholeAutomation) {
    Json json = parseJSON(kFullAutomation);
    json["steps"][1].erase("id");
    try {
        (void)AmbervaleAutomation::fromJSON(json);
        FAIL() << "decoded an automation with a broken step";
    } catch (const DecodingError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("\"steps\""), std::string::npos) << message;
        EXPECT_NE(message.find("\"id\""), std::string::npos) << message;
    }
}

TEST(AmbervaleAutomation, DatesAreWholeSecondISO8601) {
    for (const char* date : {"2026-03-14T09:26:53.250Z", "2026-03-14 09:26:53Z", "2026-03-14T09:26:53", "1773480413",
                             "2026-02-30T00:00:00Z"}) {
        Json json = parseJSON(kFullAutomation);
        json["updatedAt"] = date;
        EXPECT_THROW(AmbervaleAutomation::fromJSON(json), DecodingError) << date;
    }
    Json numeric = parseJSON(kFullAutomation);
    numeric["updatedAt"] = 795173213;
    EXPECT_THROW(AmbervaleAutomation::fromJSON(numeric), DecodingError);
}

TEST(AmbervaleAutomation, FractionOfASecondIsDroppedOnWriting) {
    auto automation = AmbervaleAutomation::fromJSON(parseJSON(kFullAutomation));
    automation.updatedAt += std::chrono::milliseconds(750);
    const Json written = automation.toJSON();
    EXPECT_EQ(written.at("updatedAt"), "2026-03-14T09:26:53Z");
    const auto readBack = AmbervaleAutomation::fromJSON(written);
    EXPECT_NE(readBack, automation);
    EXPECT_EQ(readBack.updatedAt, automation.updatedAt - std::chrono::milliseconds(750));
}

TEST(AmbervaleAutomation, SecondsSince2001StyleCarriesANumber) {
    const auto automation = AmbervaleAutomation::fromJSON(parseJSON(kFullAutomation));
    const Json written = automation.toJSON(JSONDateStyle::secondsSince2001);
    EXPECT_EQ(written.at("updatedAt"), 795173213);
    EXPECT_EQ(AmbervaleAutomation::fromJSON(written, JSONDateStyle::secondsSince2001), automation);
    EXPECT_THROW(AmbervaleAutomation::fromJSON(written), DecodingError);
}

}  // namespace
}  // namespace velto
