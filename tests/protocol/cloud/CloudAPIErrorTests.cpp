#include "protocol/cloud/CloudAPIError.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velto {
namespace {

TEST(CloudAPIErrorTests, EachCaseHasItsExactText) {
    const std::string full(64, 'a');
    const std::vector<std::pair<CloudAPIError, std::string>> cases{
        {CloudAPIError::http(404, "not found"), "Cloud error (404): not found"},
        {CloudAPIError::http(500, ""), "Cloud error (500): "},
        {CloudAPIError::network("Could not connect"), "Could not connect"},
        {CloudAPIError::network(""), ""},
        {CloudAPIError::checksumMismatch("12345", std::string(64, 'b')),
         "Download corrompido: SHA256 bbbbbbbbbbbb\u2026 \u2260 12345\u2026. Instala\u00e7\u00e3o abortada."},
        {CloudAPIError::checksumMismatch(full, "\u00e9\u00e9"),
         "Download corrompido: SHA256 \u00e9\u00e9\u2026 \u2260 aaaaaaaaaaaa\u2026. Instala\u00e7\u00e3o abortada."},
        {CloudAPIError::notConfigured(), "Cloud server URL is not configured."},
        {CloudAPIError::notSignedIn(), "Sign in to Velto Cloud first."},
        {CloudAPIError::insecureURL(), "Cloud API must use HTTPS (except localhost for development)."},
        {CloudAPIError::decoding(), "Unexpected cloud response."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    EXPECT_EQ(CloudAPIError::http(429, "slow").status(), 429);
    EXPECT_EQ(CloudAPIError::http(429, "slow").detail(), "slow");
}

}  // namespace
}  // namespace velto
