// Capability ticket verifications per second, a whole verify call each
// (split, decode, key, signature, JSON, claims) on a ticket signed here.
// run.sh sets this beside `openssl speed ed25519`.
//
//   ticket_verify [seconds]
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/isolation/CapabilityTicketVerifier.hpp"
#include "protocol/isolation/CompactToken.hpp"
#include "protocol/wire/Base64.hpp"

namespace {

std::string base64url(const std::vector<std::uint8_t>& bytes) {
    std::string text = velto::Base64::encode(bytes);
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string base64url(const std::string& text) { return base64url(std::vector<std::uint8_t>(text.begin(), text.end())); }

struct SignedTicket {
    std::string token;
    std::string keyX;
};

SignedTicket makeTicket(double expiry) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(generator);
    EVP_PKEY_keygen(generator, &key);
    EVP_PKEY_CTX_free(generator);
    std::vector<std::uint8_t> raw(32);
    std::size_t rawSize = raw.size();
    EVP_PKEY_get_raw_public_key(key, raw.data(), &rawSize);

    const std::string payload = R"({"aud":"velto-capability","iss":"velto-cloud","exp":)" +
                                std::to_string(static_cast<long long>(expiry)) +
                                R"(,"did":"bench-device","sub":"11111111-2222-3333-4444-555555555555",)"
                                R"("scopes":["team-isolation"],"iso":true,"org":"org-1","orole":"admin","jti":"j"})";
    const std::string input = base64url(std::string(R"({"alg":"EdDSA","typ":"JWT"})")) + "." + base64url(payload);
    std::vector<std::uint8_t> signature(64);
    std::size_t signatureSize = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(context, signature.data(), &signatureSize, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return {input + "." + base64url(signature), base64url(raw)};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const auto now = std::chrono::system_clock::now();
    const double nowSeconds = velto::CompactToken::secondsSince1970(now);
    const SignedTicket ticket = makeTicket(nowSeconds + 3600);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long long count = 0;
    while (Clock::now() < end) {
        for (int i = 0; i < 64; ++i) {
            auto claims = velto::CapabilityTicketVerifier::verify(ticket.token, ticket.keyX, "bench-device", true, now);
            if (claims.subject.empty()) return 1;
        }
        count += 64;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("ticket verifications/s %.1f\n", static_cast<double>(count) / elapsed);
    return 0;
}
