#include "protocol/cloud/CloudRelaySession.hpp"

#include <gtest/gtest.h>

#include "CloudRecordChecks.hpp"

namespace velto {
namespace {

const char* kFullCloudRelaySession =
    R"({"id":"rs-1","host":"relay-eu.example.org","ssh_port":40022,"agent_port":40023,"media_port":40024,)"
    R"("expires_at":"2025-03-04T06:00:00Z","transport":"ws","ws_url":"wss://relay-eu.example.org/s/rs-1",)"
    R"("capability_ticket":"eyJ.ticket","capability_expires_at":"2025-03-04T05:10:00Z","capability_jti":"jti-1"})";

TEST(CloudRelaySession, KeyRules) {
    const std::vector<std::string> required{"id", "host", "ssh_port", "agent_port", "media_port", "expires_at"};
    const std::vector<std::string> optional{"transport", "ws_url", "capability_ticket", "capability_expires_at",
                                            "capability_jti"};
    test::expectRoundTrip<CloudRelaySession>(kFullCloudRelaySession);
    test::expectRequiredKeys<CloudRelaySession>(kFullCloudRelaySession, required);
    test::expectOptionalKeys<CloudRelaySession>(kFullCloudRelaySession, optional);
    test::expectKeysMatchedExactly<CloudRelaySession>(kFullCloudRelaySession, required, optional);
}

TEST(CloudRelaySession, APortSentAsTextFails) {
    Json json = parseJSON(kFullCloudRelaySession);
    json["ssh_port"] = "40022";
    EXPECT_THROW(CloudRelaySession::fromJSON(json), DecodingError);
}

}  // namespace
}  // namespace velto
