#include "protocol/isolation/CapabilityTicketVerifier.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "protocol/isolation/CompactToken.hpp"
#include "protocol/wire/Base64.hpp"
#include "support/ScratchDir.hpp"
#include "support/TokenSigners.hpp"

namespace velto {
namespace {

using TicketCase = CapabilityTicketVerifier::VerifyError::Case;
using Mutation = std::function<void(Json&)>;

constexpr double kNow = 1'700'000'000;
const std::string kDevice = "device-1";
const std::string kSubject = "11111111-2222-3333-4444-555555555555";

Date now() { return CompactToken::dateFromSecondsSince1970(kNow); }

Json goodTicket() {
    return Json{{"aud", "velto-capability"}, {"iss", "velto-cloud"},    {"exp", kNow + 600},
                {"did", kDevice},            {"sub", kSubject},         {"scopes", {"team-isolation"}},
                {"iso", true},               {"org", "org-1"},          {"orole", "admin"},
                {"jti", "ticket-1"}};
}

// What a verification ended in: the claims' subject, or the error case.
struct Outcome {
    std::optional<TicketCase> failure;
    std::optional<CapabilityTicketVerifier::Claims> claims;
};

Outcome verify(const std::string& token, const std::string& key, bool requireIsolation = true) {
    try {
        return {std::nullopt, CapabilityTicketVerifier::verify(token, key, kDevice, requireIsolation, now())};
    } catch (const CapabilityTicketVerifier::VerifyError& error) {
        return {error.kind(), std::nullopt};
    }
}

// Every table runs once with tokens signed by openssl and once by python3-jwt.
class CapabilityTicketVerifierTest : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        scratch = new test::ScratchDir;
        signers = new test::TokenSigners(scratch->path() / "signer");
        otherSigners = new test::TokenSigners(scratch->path() / "other");
    }
    static void TearDownTestSuite() {
        delete otherSigners;
        delete signers;
        delete scratch;
    }

    static std::string sign(test::TokenSigners& signer, const Json& payload) {
        return GetParam() == "openssl" ? signer.signWithOpenSSL(payload) : signer.signWithPyJWT(payload);
    }
    static std::string signed_(const Mutation& change) {
        Json payload = goodTicket();
        change(payload);
        return sign(*signers, payload);
    }

    static inline test::ScratchDir* scratch = nullptr;
    static inline test::TokenSigners* signers = nullptr;
    static inline test::TokenSigners* otherSigners = nullptr;
};

TEST_P(CapabilityTicketVerifierTest, AGoodTicketGivesEveryClaim) {
    auto outcome = verify(signed_([](Json&) {}), signers->keyX());
    ASSERT_TRUE(outcome.claims);
    const auto& claims = *outcome.claims;
    EXPECT_EQ(claims.subject, kSubject);
    EXPECT_EQ(claims.deviceID, kDevice);
    EXPECT_EQ(claims.scopes, std::vector<std::string>{"team-isolation"});
    EXPECT_TRUE(claims.isolation);
    EXPECT_EQ(claims.organizationID, "org-1");
    EXPECT_EQ(claims.orgRole, "admin");
    EXPECT_EQ(claims.expiresAt, CompactToken::dateFromSecondsSince1970(kNow + 600));
    EXPECT_EQ(claims.jti, "ticket-1");
    EXPECT_TRUE(claims.isOrgAdmin());
}

TEST_P(CapabilityTicketVerifierTest, EachClaimEdgeGivesItsResult) {
    struct Row {
        std::string name;
        Mutation change;
        std::optional<TicketCase> failure;
    };
    const std::vector<Row> rows{
        {"expired exactly 30 s ago", [](Json& p) { p["exp"] = kNow - 30; }, std::nullopt},
        {"expired 30.5 s ago", [](Json& p) { p["exp"] = kNow - 30.5; }, TicketCase::expired},
        {"expired 31 s ago", [](Json& p) { p["exp"] = kNow - 31; }, TicketCase::expired},
        {"no exp", [](Json& p) { p.erase("exp"); }, TicketCase::expired},
        {"exp as text", [](Json& p) { p["exp"] = std::to_string(static_cast<long>(kNow + 600)); }, TicketCase::expired},
        {"valid 300 s from now", [](Json& p) { p["nbf"] = kNow + 300; }, std::nullopt},
        {"valid only 301 s from now", [](Json& p) { p["nbf"] = kNow + 301; }, TicketCase::malformed},
        {"nbf long past", [](Json& p) { p["nbf"] = 0; }, std::nullopt},
        {"audience among others", [](Json& p) { p["aud"] = {"x", "velto-capability"}; }, std::nullopt},
        {"a policy's audience", [](Json& p) { p["aud"] = "velto-isolation-policy"; }, TicketCase::badAudience},
        {"audience with a number", [](Json& p) { p["aud"] = {"velto-capability", 1}; }, TicketCase::badAudience},
        {"no audience", [](Json& p) { p.erase("aud"); }, TicketCase::badAudience},
        {"another issuer", [](Json& p) { p["iss"] = "someone"; }, TicketCase::badAudience},
        {"numeric issuer", [](Json& p) { p["iss"] = 7; }, std::nullopt},
        {"another device", [](Json& p) { p["did"] = "device-2"; }, TicketCase::deviceMismatch},
        {"expired and another device", [](Json& p) { p["did"] = "device-2", p["exp"] = kNow - 60; }, TicketCase::expired},
        {"no workspace", [](Json& p) { p["iso"] = false, p["scopes"] = Json::array(); }, TicketCase::isolationRequired},
        {"workspace by scope", [](Json& p) { p["iso"] = false; }, std::nullopt},
        {"subject climbing out", [](Json& p) { p["sub"] = "../x"; }, TicketCase::malformed},
        {"subject with a slash", [](Json& p) { p["sub"] = "a/b"; }, TicketCase::malformed},
        {"subject dot", [](Json& p) { p["sub"] = "."; }, TicketCase::malformed},
        {"subject dot dot", [](Json& p) { p["sub"] = ".."; }, TicketCase::malformed},
        {"subject root", [](Json& p) { p["sub"] = "/"; }, TicketCase::malformed},
        {"subject with NUL", [](Json& p) { p["sub"] = std::string("a\0b", 3); }, TicketCase::malformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verify(signed_(row.change), signers->keyX()).failure, row.failure);
    }
}

TEST_P(CapabilityTicketVerifierTest, TheTokenItselfMustBeIntact) {
    const std::string token = signed_([](Json&) {});
    const auto dots = CompactToken::pieces(token);
    std::string flipped = token;
    char& first = flipped[token.rfind('.') + 1];
    first = first == 'A' ? 'B' : 'A';
    // The same claims encoded again (another JSON spelling, then padding):
    // the signature covers the text as signed, not what it means.
    const auto payloadBytes = *Base64::decodeURL(dots[1]);
    const Json claims = parseJSON(std::string(payloadBytes.begin(), payloadBytes.end()));
    const std::string respelled = std::string(dots[0]) + "." + test::TokenSigners::base64url(claims.dump(1)) + "." +
                                  std::string(dots[2]);
    const std::string padded = std::string(dots[0]) + "=." + std::string(dots[1]) + "." + std::string(dots[2]);
    struct Row {
        std::string name;
        std::string token;
        std::string key;
        TicketCase failure;
    };
    const std::string key = signers->keyX();
    const std::vector<Row> rows{
        {"flipped signature", flipped, key, TicketCase::badSignature},
        {"re-encoded payload", respelled, key, TicketCase::badSignature},
        {"another signer's key", token, otherSigners->keyX(), TicketCase::badSignature},
        {"two pieces", token.substr(0, token.rfind('.')), key, TicketCase::malformed},
        {"four pieces", token + ".x", key, TicketCase::malformed},
        {"two dots", "..", key, TicketCase::malformed},
        {"31-byte key", token, test::TokenSigners::base64url(std::string(31, 'k')), TicketCase::malformed},
        {"33-byte key", token, test::TokenSigners::base64url(std::string(33, 'k')), TicketCase::malformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(verify(row.token, row.key).failure, row.failure);
    }
    // Padding decodes like none, in a key as in a segment; the header's
    // text then differs from what was signed.
    EXPECT_EQ(verify(token, key + "=").failure, std::nullopt);
    if (dots[0].size() % 4 != 0) {
        EXPECT_EQ(verify(padded, key).failure, TicketCase::badSignature);
    }
}

TEST_P(CapabilityTicketVerifierTest, OnlyEdDSAInAnyCaseIsAccepted) {
    struct Row {
        Json header;
        std::optional<TicketCase> failure;
    };
    const std::vector<Row> rows{
        {{{"alg", "EdDSA"}}, std::nullopt},
        {{{"alg", "eddsa"}}, std::nullopt},
        {{{"alg", "none"}}, TicketCase::malformed},
        {{{"alg", "HS256"}}, TicketCase::malformed},
        {{{"alg", 1}}, TicketCase::malformed},
        {Json::object(), TicketCase::malformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.header.dump());
        EXPECT_EQ(verify(signers->signWithOpenSSL(goodTicket(), row.header), signers->keyX()).failure, row.failure);
    }
    // An unsigned token naming no algorithm never reaches the signature.
    const std::string unsigned_ = test::TokenSigners::base64url(R"({"alg":"none"})") + "." +
                                  test::TokenSigners::base64url(goodTicket().dump()) + ".";
    EXPECT_EQ(verify(unsigned_, signers->keyX()).failure, TicketCase::malformed);
}

INSTANTIATE_TEST_SUITE_P(Signers, CapabilityTicketVerifierTest, ::testing::Values("openssl", "pyjwt"));

TEST(CapabilityTicketVerifierPeek, ReadsTheWorkspaceClaimWithoutVerifying) {
    auto token = [](const Json& payload) {
        return "e30." + test::TokenSigners::base64url(payload.dump()) + ".bad-signature";
    };
    EXPECT_TRUE(CapabilityTicketVerifier::peekIsolation(token({{"iso", true}})));
    EXPECT_TRUE(CapabilityTicketVerifier::peekIsolation(token({{"scopes", {"team-isolation"}}})));
    EXPECT_FALSE(CapabilityTicketVerifier::peekIsolation(token({{"iso", "true"}})));
    EXPECT_FALSE(CapabilityTicketVerifier::peekIsolation("only-one-piece"));
    EXPECT_FALSE(CapabilityTicketVerifier::peekIsolation("e30.!!!"));
}

TEST(CapabilityTicketVerifierJWKS, PicksTheFirstEd25519KeyWithAnX) {
    const Json three{{"keys",
                      {{{"crv", "P-256"}, {"x", "p256"}}, {{"crv", "Ed25519"}, {"x", ""}}, {{"crv", "Ed25519"}, {"x", "ed"}}}}};
    EXPECT_EQ(CapabilityTicketVerifier::publicKey(three), "ed");
    EXPECT_EQ(CapabilityTicketVerifier::publicKey(Json{{"keys", {{{"crv", "P-256"}, {"x", "p256"}}}}}), "p256");
    EXPECT_EQ(CapabilityTicketVerifier::publicKey(Json{{"keys", Json::array()}}), std::nullopt);
    EXPECT_EQ(CapabilityTicketVerifier::publicKey(Json::object()), std::nullopt);
}

TEST(CapabilityTicketVerifierClaims, AdminsAreExactlyOwnerAndAdmin) {
    CapabilityTicketVerifier::Claims claims;
    for (auto [role, admin] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"owner", true}, {"admin", true}, {"Owner", false}, {"member", false}, {std::nullopt, false}}) {
        claims.orgRole = role;
        EXPECT_EQ(claims.isOrgAdmin(), admin) << role.value_or("-");
    }
}

}  // namespace
}  // namespace velto
