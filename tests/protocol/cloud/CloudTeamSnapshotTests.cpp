#include "protocol/cloud/CloudTeamSnapshot.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

// A team with one member, one invite it sent and one invite waiting for the
// signed-in account.
const char* kFullCloudTeamSnapshot =
    R"({"organization_id":"org-1","organization_name":"Example","role":"owner",)"
    R"("members":[{"user_id":"usr-2","email":"b@example.org","role":"member","created_at":"2025-01-01T00:00:00Z"}],)"
    R"("invites":[{"id":"inv-1","email":"c@example.org","created_at":"2025-01-01T00:00:00Z","expires_at":"2025-01-08T00:00:00Z"}],)"
    R"("pending_invites":[{"id":"inv-9","email":"me@example.org","created_at":"2025-01-02T00:00:00Z",)"
    R"("expires_at":"2025-01-09T00:00:00Z"}]})";

std::string fullSnapshot() { return kFullCloudTeamSnapshot; }

TEST(CloudTeamSnapshot, RoundTripsAndKeyRules) {
    test::expectRoundTrip<CloudTeamSnapshot>(fullSnapshot());
    test::expectOptionalKeys<CloudTeamSnapshot>(fullSnapshot(), {"organization_id", "organization_name", "role"});
    test::expectKeysMatchedExactly<CloudTeamSnapshot>(fullSnapshot(), {},
                                                      {"organization_id", "organization_name", "role"});
}

TEST(CloudTeamSnapshot, AnEmptyObjectIsATeamlessAccountWithThreeEmptyLists) {
    const CloudTeamSnapshot snapshot = CloudTeamSnapshot::fromJSON(parseJSON("{}"));
    EXPECT_EQ(snapshot, CloudTeamSnapshot{});
    EXPECT_EQ(test::canonical(snapshot.toJSON()), R"({"invites":[],"members":[],"pending_invites":[]})");
}

TEST(CloudTeamSnapshot, MissingOrNullListsDefaultToEmptyAndBadOnesFailTheWhole) {
    for (const std::string key : {"members", "invites", "pending_invites"}) {
        SCOPED_TRACE(key);
        const Json full = parseJSON(fullSnapshot());
        Json missing = full;
        missing.erase(key);
        Json null = full;
        null[key] = nullptr;
        for (const Json& input : {missing, null}) {
            const Json written = CloudTeamSnapshot::fromJSON(input).toJSON();
            EXPECT_EQ(written.at(key), Json::array());
        }
        Json notArray = full;
        notArray[key] = full[key][0];
        Json partialElement = full;
        partialElement[key].push_back(Json::object({{"user_id", "x"}, {"id", "x"}}));
        Json wrongElement = full;
        wrongElement[key].push_back("x");
        for (const Json* input : {&notArray, &partialElement, &wrongElement}) {
            EXPECT_THROW(CloudTeamSnapshot::fromJSON(*input), DecodingError) << input->dump();
        }
    }
}

}  // namespace
}  // namespace velto
