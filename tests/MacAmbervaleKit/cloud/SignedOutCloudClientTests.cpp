#include "MacAmbervaleKit/cloud/SignedOutCloudClient.hpp"

#include <gtest/gtest.h>

#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/cloud/MemoryCloudTokenStore.hpp"
#include "MacAmbervaleKit/core/MainActor.hpp"
#include "platform/FakeUserDefaults.hpp"
#include "protocol/cloud/CloudAPIError.hpp"

namespace velto {
namespace {

TEST(SignedOutCloudClientTests, KeepsOnlyAcceptedAddresses) {
    auto defaults = std::make_shared<FakeUserDefaults>();
    SignedOutCloudClient client(defaults);
    EXPECT_EQ(client.baseURL(), "https://api.velto.dev");
    client.setBaseURL(" https://cloud.example.org/ ");
    EXPECT_EQ(client.baseURL(), "https://cloud.example.org");
    client.setBaseURL("http://cloud.example.org");
    EXPECT_EQ(client.baseURL(), "https://cloud.example.org");
    // A hand-edited setting the client would refuse is not used either.
    defaults->setString(SignedOutCloudClient::baseURLKey, "http://evil.example.org");
    EXPECT_EQ(client.baseURL(), "https://api.velto.dev");
}

TEST(SignedOutCloudClientTests, AccountRequestsAskForASignIn) {
    SignedOutCloudClient client(std::make_shared<FakeUserDefaults>());
    auto store = std::make_shared<MemoryCloudTokenStore>();
    client.setTokenStore(store);
    EXPECT_FALSE(client.isSignedIn());
    store->setCloudToken(CloudCredentialKeys::email, "owner@example.org");
    EXPECT_EQ(client.lastEmail(), "owner@example.org");
    store->setCloudToken(CloudCredentialKeys::lastEmail, "last@example.org");
    EXPECT_EQ(client.lastEmail(), "last@example.org");

    MainActor actor;
    actor.start();
    try {
        actor.run([&]() -> boost::asio::awaitable<void> { co_await client.fetchMe(); });
        ADD_FAILURE() << "fetchMe answered";
    } catch (const CloudAPIError& error) {
        EXPECT_EQ(error.kind(), CloudAPIError::Kind::notSignedIn);
        EXPECT_STREQ(error.what(), "Sign in to Velto Cloud first.");
    }
    EXPECT_THROW(actor.run([&]() -> boost::asio::awaitable<void> { co_await client.fetchTeam(); }), CloudAPIError);
    actor.stop();
}

}  // namespace
}  // namespace velto
