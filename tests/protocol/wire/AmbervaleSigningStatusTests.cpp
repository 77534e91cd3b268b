#include "protocol/wire/AmbervaleSigningStatus.hpp"

#include <gtest/gtest.h>

#include "ListKeyChecks.hpp"
#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullSigningStatus =
    R"({"isolationArmed":true,"hasCertificate":true,"identities":[{"name":"Dev A","sha1":"aa"},)"
    R"({"name":"Dev B","sha1":"bb"}],"profileCount":3,"hasAscKey":true,"ascKeyId":"KEY123"})";

TEST(AmbervaleSigningStatus, PeerJSONRoundTripsWithIdentitiesInOrder) {
    test::expectRoundTrip<AmbervaleSigningStatus>(kFullSigningStatus);
    const auto status = AmbervaleSigningStatus::fromJSON(parseJSON(kFullSigningStatus));
    ASSERT_EQ(status.identities.size(), 2u);
    EXPECT_EQ(status.identities[1].name, "Dev B");
}

TEST(AmbervaleSigningStatus, KeyRules) {
    test::expectRequiredKeys<AmbervaleSigningStatus>(kFullSigningStatus,
                                                     {"isolationArmed", "hasCertificate", "profileCount", "hasAscKey"});
    test::expectRequiredListKeys<AmbervaleSigningStatus>(kFullSigningStatus, {"identities"});
    test::expectOptionalKeys<AmbervaleSigningStatus>(kFullSigningStatus, {"ascKeyId"});
}

TEST(AmbervaleSigningStatus, NothingInstalledStillWritesTheEmptyList) {
    const auto status = AmbervaleSigningStatus::fromJSON(parseJSON(
        R"({"isolationArmed":false,"hasCertificate":false,"identities":[],"profileCount":0,"hasAscKey":false})"));
    EXPECT_FALSE(status.ascKeyId);
    EXPECT_EQ(writeCompactJSON(status.toJSON()),
              R"({"hasAscKey":false,"hasCertificate":false,"identities":[],"isolationArmed":false,"profileCount":0})");
}

}  // namespace
}  // namespace velto
