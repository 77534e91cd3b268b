#include "protocol/isolation/IsolationPolicyVerifier.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <limits>

#include "protocol/isolation/CompactToken.hpp"
#include "support/ScratchDir.hpp"
#include "support/TokenSigners.hpp"

namespace velto {
namespace {

using PolicyCase = IsolationPolicyVerifier::VerifyError::Case;
using PolicyMutation = std::function<void(Json&)>;

constexpr double kPolicyNow = 1'700'000'000;
const std::string kPolicyDevice = "device-1";

Date policyNow() { return CompactToken::dateFromSecondsSince1970(kPolicyNow); }

// A policy whose thumbprint matches its claims after `change`, unless the
// change sets "th" itself.
Json policy(const PolicyMutation& change) {
    Json p{{"aud", "velto-isolation-policy"}, {"iss", "velto-cloud"}, {"did", kPolicyDevice},
           {"iso", true},                     {"n", 7},               {"org", "org-1"}, {"jti", "policy-1"}};
    change(p);
    if (!p.contains("th")) {
        std::int64_t epoch = 0;
        if (p.contains("n") && p["n"].is_number()) {
            const double n = p["n"].get<double>();
            epoch = n >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(n);
        }
        p["th"] = IsolationPolicyVerifier::thumbprint(p.value("did", ""), p.value("iso", false), epoch,
                                                      p.value("org", ""));
    }
    return p;
}

class IsolationPolicyVerifierTest : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        scratch = new test::ScratchDir;
        signers = new test::TokenSigners(scratch->path() / "signer");
    }
    static void TearDownTestSuite() {
        delete signers;
        delete scratch;
    }
    static std::string sign(const Json& payload) {
        return GetParam() == "openssl" ? signers->signWithOpenSSL(payload) : signers->signWithPyJWT(payload);
    }

    static inline test::ScratchDir* scratch = nullptr;
    static inline test::TokenSigners* signers = nullptr;
};

struct PolicyOutcome {
    std::optional<PolicyCase> failure;
    std::optional<IsolationPolicyVerifier::Claims> claims;
};

PolicyOutcome verifyPolicy(const std::string& token, const std::string& key) {
    try {
        return {std::nullopt, IsolationPolicyVerifier::verify(token, key, kPolicyDevice, policyNow())};
    } catch (const IsolationPolicyVerifier::VerifyError& error) {
        EXPECT_STREQ(error.what(), "isolation_policy_invalid");
        return {error.kind(), std::nullopt};
    }
}

TEST_P(IsolationPolicyVerifierTest, AGoodPolicyGivesItsClaims) {
    const Json payload = policy([](Json&) {});
    auto outcome = verifyPolicy(sign(payload), signers->keyX());
    ASSERT_TRUE(outcome.claims);
    EXPECT_EQ(*outcome.claims, (IsolationPolicyVerifier::Claims{kPolicyDevice, true, 7, "org-1", payload["th"], "policy-1"}));
}

TEST_P(IsolationPolicyVerifierTest, EachClaimEdgeGivesItsResult) {
    struct Row {
        std::string name;
        PolicyMutation change;
        std::optional<PolicyCase> failure;
        std::optional<std::int64_t> epoch = std::nullopt;
    };
    const std::vector<Row> rows{
        {"a ticket used as a policy", [](Json& p) { p["aud"] = "velto-capability"; }, PolicyCase::badAudience},
        {"another issuer", [](Json& p) { p["iss"] = "someone"; }, PolicyCase::badAudience},
        {"valid 300 s from now", [](Json& p) { p["nbf"] = kPolicyNow + 300; }, std::nullopt},
        {"valid only 301 s from now", [](Json& p) { p["nbf"] = kPolicyNow + 301; }, PolicyCase::malformed},
        {"expired long ago", [](Json& p) { p["exp"] = kPolicyNow - 86400; }, std::nullopt},
        {"another device", [](Json& p) { p["did"] = "device-2"; }, PolicyCase::deviceMismatch},
        {"another device, wrong thumbprint", [](Json& p) { p["did"] = "device-2", p["th"] = "00"; },
         PolicyCase::deviceMismatch},
        {"no thumbprint", [](Json& p) { p["th"] = nullptr; }, PolicyCase::badThumbprint},
        {"thumbprint in capitals",
         [](Json& p) {
             std::string th = IsolationPolicyVerifier::thumbprint(kPolicyDevice, true, 7, "org-1");
             for (char& c : th) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p["th"] = th;
         },
         PolicyCase::badThumbprint},
        {"thumbprint of another epoch",
         [](Json& p) { p["th"] = IsolationPolicyVerifier::thumbprint(kPolicyDevice, true, 8, "org-1"); }, PolicyCase::badThumbprint},
        {"fractional epoch", [](Json& p) { p["n"] = 7.9; }, std::nullopt, 7},
        {"negative epoch", [](Json& p) { p["n"] = -3; }, std::nullopt, -3},
        {"epoch beyond 64 bits", [](Json& p) { p["n"] = 1e30; }, std::nullopt,
         std::numeric_limits<std::int64_t>::max()},
        {"no epoch", [](Json& p) { p.erase("n"); }, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto outcome = verifyPolicy(sign(policy(row.change)), signers->keyX());
        EXPECT_EQ(outcome.failure, row.failure);
        if (row.epoch) {
            ASSERT_TRUE(outcome.claims);
            EXPECT_EQ(outcome.claims->epoch, *row.epoch);
        }
    }
}

TEST_P(IsolationPolicyVerifierTest, ABadSignatureIsFoundBeforeAnyClaim) {
    std::string token = sign(policy([](Json& p) { p["did"] = "device-2"; }));
    char& first = token[token.rfind('.') + 1];
    first = first == 'A' ? 'B' : 'A';
    EXPECT_EQ(verifyPolicy(token, signers->keyX()).failure, PolicyCase::badSignature);
    EXPECT_EQ(verifyPolicy(sign(policy([](Json&) {})), test::TokenSigners::base64url(std::string(33, 'k'))).failure,
              PolicyCase::malformed);
}

INSTANTIATE_TEST_SUITE_P(Signers, IsolationPolicyVerifierTest, ::testing::Values("openssl", "pyjwt"));

TEST(IsolationPolicyThumbprint, IsTheSHA256OfThePrefixedClaimText) {
    auto sha = [](const std::string& text) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        std::string hex;
        for (auto pair : IsolationPolicyVerifier::hex(std::vector<std::uint8_t>(digest, digest + 32))) hex += pair;
        return hex;
    };
    EXPECT_EQ(std::string(IsolationPolicyVerifier::thumbprintPrefix).size(), 13u);
    EXPECT_EQ(IsolationPolicyVerifier::thumbprint("d1", true, 7, "o1"), sha("velto-iso-v1|d1|1|7|o1"));
    EXPECT_EQ(IsolationPolicyVerifier::thumbprint("d1", false, -2, ""), sha("velto-iso-v1|d1|0|-2|"));
    EXPECT_EQ(IsolationPolicyVerifier::hex({0x00, 0x0f, 0xa0, 0xff}), (std::vector<std::string>{"00", "0f", "a0", "ff"}));
}

}  // namespace
}  // namespace velto
