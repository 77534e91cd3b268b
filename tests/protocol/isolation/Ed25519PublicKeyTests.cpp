#include "protocol/isolation/Ed25519PublicKey.hpp"

#include <gtest/gtest.h>

#include "protocol/isolation/CapabilityTicketVerifier.hpp"
#include "protocol/wire/Error.hpp"

namespace velto {
namespace {

std::vector<std::uint8_t> hexBytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct Vector {
    std::string key;
    std::string message;
    std::string signature;
};

// The first three test vectors of RFC 8032, section 7.1.
const std::vector<Vector> kRFC8032{
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519PublicKey, TheRFC8032VectorsVerifyAndAnyFlippedBitFails) {
    for (const auto& vector : kRFC8032) {
        SCOPED_TRACE(vector.key);
        const Ed25519PublicKey key(hexBytes(vector.key));
        const auto messageBytes = hexBytes(vector.message);
        const std::string message(messageBytes.begin(), messageBytes.end());
        auto signature = hexBytes(vector.signature);
        EXPECT_TRUE(key.isValidSignature(signature, message));
        for (std::size_t bit : {0u, 255u, 511u}) {
            auto flipped = signature;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(key.isValidSignature(flipped, message)) << "bit " << bit;
        }
        EXPECT_FALSE(key.isValidSignature(signature, message + "x"));
        signature.pop_back();
        EXPECT_FALSE(key.isValidSignature(signature, message)) << "63 bytes";
    }
}

TEST(Ed25519PublicKey, AKeyOfAnyOtherLengthIsRefused) {
    EXPECT_THROW(Ed25519PublicKey(std::vector<std::uint8_t>(31)), Error);
    EXPECT_THROW(Ed25519PublicKey(std::vector<std::uint8_t>(33)), Error);
}

// RFC 8037, appendix A.4: a correctly signed token whose payload is plain
// text. It passes the signature and fails as the payload is read.
TEST(Ed25519PublicKey, TheRFC8037ExampleTokenFailsOnlyAtItsPayload) {
    const std::string token =
        "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
        "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
    const std::string keyX = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
    using Case = CapabilityTicketVerifier::VerifyError::Case;
    auto failure = [&](const std::string& text) {
        try {
            CapabilityTicketVerifier::verify(text, keyX, "", false, Date{});
        } catch (const CapabilityTicketVerifier::VerifyError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "verified";
        return Case::isolationRequired;
    };
    EXPECT_EQ(failure(token), Case::malformed);
    std::string flipped = token;
    flipped[flipped.rfind('.') + 1] = 'i';
    EXPECT_EQ(failure(flipped), Case::badSignature);
}

}  // namespace
}  // namespace velto
