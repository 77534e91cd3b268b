#include "protocol/wire/AmbervaleHostAgentStartRequest.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "RecordShapeChecks.hpp"

namespace velto {
namespace {

const char* kFullHostAgentStartRequest =
    R"({"jobId":"job-7","workspaceRelative":"App","provider":"openai","model":"gpt-x","authKind":"codexOAuth",)"
    R"("credential":"sk-SECRET-credential-123","accountId":"acct_1","baseURL":"https://models.example/v1",)"
    R"("systemPrompt":"You are careful.","userPrompt":"Fix the build.","maxIterations":12,)"
    R"("githubToken":"ghp_SECRETtoken456"})";

TEST(AmbervaleHostAgentStartRequest, PeerJSONRoundTrips) {
    test::expectRoundTrip<AmbervaleHostAgentStartRequest>(kFullHostAgentStartRequest);
    const auto request = AmbervaleHostAgentStartRequest::fromJSON(parseJSON(kFullHostAgentStartRequest));
    EXPECT_EQ(request.authKind, AmbervaleHostAgentAuthKind::codexOAuth);
    EXPECT_EQ(request.maxIterations, 12);
}

TEST(AmbervaleHostAgentStartRequest, KeyRules) {
    test::expectRequiredKeys<AmbervaleHostAgentStartRequest>(
        kFullHostAgentStartRequest, {"jobId", "workspaceRelative", "provider", "model", "authKind", "credential", "systemPrompt",
                "userPrompt", "maxIterations"});
    test::expectOptionalKeys<AmbervaleHostAgentStartRequest>(kFullHostAgentStartRequest, {"accountId", "baseURL", "githubToken"});
}

TEST(AmbervaleHostAgentStartRequest, WithoutOptionalsNoneIsWrittenBack) {
    Json json = parseJSON(kFullHostAgentStartRequest);
    json.erase("accountId");
    json.erase("baseURL");
    json.erase("githubToken");
    const auto request = AmbervaleHostAgentStartRequest::fromJSON(json);
    EXPECT_FALSE(request.accountId || request.baseURL || request.githubToken);
    EXPECT_EQ(request.toJSON(), json);
}

TEST(AmbervaleHostAgentStartRequest, AuthKindMustMatchExactly) {
    for (const char* text : {"ApiKey", "APIKEY", "codexoauth", "oauth", ""}) {
        Json json = parseJSON(kFullHostAgentStartRequest);
        json["authKind"] = text;
        try {
            (void)AmbervaleHostAgentStartRequest::fromJSON(json);
            ADD_FAILURE() << "accepted authKind " << text;
        } catch (const DecodingError& e) {
            EXPECT_NE(std::string(e.what()).find("\"authKind\""), std::string::npos) << e.what();
        }
    }
}

TEST(AmbervaleHostAgentStartRequest, DescriptionNeverShowsTheSecrets) {
    const auto request = AmbervaleHostAgentStartRequest::fromJSON(parseJSON(kFullHostAgentStartRequest));
    std::ostringstream streamed;
    streamed << request;
    for (const std::string& text : {streamed.str(), testing::PrintToString(request)}) {
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_NE(text.find("job-7"), std::string::npos) << text;
        EXPECT_NE(text.find("codexOAuth"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace velto
