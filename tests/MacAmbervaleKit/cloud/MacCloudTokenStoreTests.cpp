#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/cloud/MacCloudTokenStore.hpp"
#include "support/FakeSecretStore.hpp"
#include "protocol/cloud/CloudCredentialKeys.hpp"

namespace velto {
namespace {

namespace Keys = CloudCredentialKeys;
constexpr const char* kService = MacCloudTokenStore::service;

// The fake secret store, counting every call that reaches it.
class CountingSecretStore final : public ISecretStore {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) const override {
        ++reads;
        readAccounts.push_back(account);
        return inner.read(service, account);
    }
    void write(const std::string& service, const std::string& account, const std::string& secret) override {
        ++writes;
        inner.write(service, account, secret);
    }
    void remove(const std::string& service, const std::string& account) override {
        ++removes;
        inner.remove(service, account);
    }
    std::vector<std::string> accounts(const std::string& service) const override { return inner.accounts(service); }
    std::string description() const override { return "counting"; }

    FakeSecretStore inner;
    mutable std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<int> removes{0};
    mutable std::vector<std::string> readAccounts;
};

class MacCloudTokenStoreTests : public ::testing::Test {
protected:
    std::shared_ptr<CountingSecretStore> secrets = std::make_shared<CountingSecretStore>();
    std::vector<std::string> logLines;
    MacCloudTokenStore store{secrets, [this](std::string message, std::string category) {
                                 logLines.push_back(category + " " + message);
                             }};
};

TEST_F(MacCloudTokenStoreTests, PreloadReadsTheSevenKeysInOrderAndLaterReadsNeverAskTheStore) {
    for (const char* key : {Keys::accessToken, Keys::refreshToken, Keys::email, Keys::lastEmail, Keys::appleUserID,
                            Keys::machineId, Keys::isolationPolicy, Keys::accessTokenExpiresAt}) {
        secrets->inner.write(kService, key, std::string("value of ") + key);
    }
    store.preloadAll();
    EXPECT_EQ(secrets->readAccounts,
              (std::vector<std::string>{Keys::accessToken, Keys::refreshToken, Keys::email, Keys::lastEmail,
                                        Keys::appleUserID, Keys::machineId, Keys::isolationPolicy}));

    const int afterPreload = secrets->reads;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(store.cloudToken(Keys::accessToken), std::string("value of ") + Keys::accessToken);
        ASSERT_EQ(store.cloudToken(Keys::isolationPolicy), std::string("value of ") + Keys::isolationPolicy);
    }
    EXPECT_EQ(secrets->reads, afterPreload);

    // The expiry is read on first use, then from memory.
    EXPECT_EQ(store.cloudToken(Keys::accessTokenExpiresAt), std::string("value of ") + Keys::accessTokenExpiresAt);
    EXPECT_EQ(store.cloudToken(Keys::accessTokenExpiresAt), std::string("value of ") + Keys::accessTokenExpiresAt);
    EXPECT_EQ(secrets->reads, afterPreload + 1);
}

TEST_F(MacCloudTokenStoreTests, EmptyAndMissingValuesAskTheStoreOnEveryRead) {
    secrets->inner.write(kService, Keys::email, "");
    store.preloadAll();
    const int afterPreload = secrets->reads;
    EXPECT_EQ(store.cloudToken(Keys::email), "");  // present, not absent
    EXPECT_EQ(store.cloudToken(Keys::email), "");
    EXPECT_FALSE(store.cloudToken(Keys::accessToken));
    EXPECT_FALSE(store.cloudToken(Keys::accessToken));
    EXPECT_EQ(secrets->reads, afterPreload + 4);
}

TEST_F(MacCloudTokenStoreTests, PreloadLeavesCachedKeysAlone) {
    store.setCloudToken(Keys::accessToken, "written");
    secrets->inner.write(kService, Keys::accessToken, "changed by someone else");
    store.preloadAll();
    EXPECT_EQ(std::count(secrets->readAccounts.begin(), secrets->readAccounts.end(), Keys::accessToken), 0);
    EXPECT_EQ(store.cloudToken(Keys::accessToken), "written");
}

TEST_F(MacCloudTokenStoreTests, WritesGoToOneItemPerKeyAndRemovalClearsBoth) {
    store.setCloudToken(Keys::refreshToken, "rt-1");
    EXPECT_EQ(secrets->inner.read(kService, Keys::refreshToken), "rt-1");
    EXPECT_EQ(secrets->inner.size(), 1u);
    const int reads = secrets->reads;
    EXPECT_EQ(store.cloudToken(Keys::refreshToken), "rt-1");
    EXPECT_EQ(secrets->reads, reads);

    store.removeCloudToken(Keys::refreshToken);
    EXPECT_FALSE(secrets->inner.read(kService, Keys::refreshToken));
    EXPECT_FALSE(store.cloudToken(Keys::refreshToken));
}

TEST_F(MacCloudTokenStoreTests, ARefusedWriteThrowsWithTheStoresDomainAndKeepsTheCache) {
    store.setCloudToken(Keys::accessToken, "at-old");
    secrets->inner.setFailsWrites(true);
    try {
        store.setCloudToken(Keys::accessToken, "at-new-secret");
        FAIL() << "the write did not throw";
    } catch (const MacCloudTokenStoreError& error) {
        EXPECT_EQ(error.domain(), "MacCloudTokenStore");
        EXPECT_EQ(std::string(error.what()).rfind("Could not save the Cloud session (", 0), 0u) << error.what();
        EXPECT_EQ(std::string(error.what()).find("at-new-secret"), std::string::npos);
    }
    EXPECT_EQ(store.cloudToken(Keys::accessToken), "at-old");
    EXPECT_EQ(secrets->inner.read(kService, Keys::accessToken), "at-old");

    // A key never written stays absent rather than cached.
    EXPECT_THROW(store.setCloudToken(Keys::email, "a@b.c"), MacCloudTokenStoreError);
    EXPECT_FALSE(store.cloudToken(Keys::email));

    ASSERT_EQ(logLines.size(), 2u);
    EXPECT_NE(logLines[0].find(std::string("auth secret store cloudSet fail account=") + Keys::accessToken),
              std::string::npos)
        << logLines[0];
    for (const auto& line : logLines) EXPECT_EQ(line.find("at-new-secret"), std::string::npos) << line;
}

TEST_F(MacCloudTokenStoreTests, ARemovalThatLeavesTheItemThrowsNamingTheKeyAndReadsFindItAgain) {
    store.setCloudToken(Keys::accessToken, "at-kept-secret");
    secrets->inner.setFailsRemovals(true);
    try {
        store.removeCloudToken(Keys::accessToken);
        FAIL() << "the removal did not throw";
    } catch (const MacCloudTokenStoreError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind(std::string("Could not remove the Cloud session's ") + Keys::accessToken + " (", 0), 0u)
            << text;
        EXPECT_EQ(text.find("at-kept-secret"), std::string::npos) << text;
    }
    // What stays is what this process believes in, as the next start will.
    EXPECT_EQ(store.cloudToken(Keys::accessToken), "at-kept-secret");
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find(std::string("auth secret store cloudRemove fail account=") + Keys::accessToken),
              std::string::npos)
        << logLines[0];
    // A missing item is no failure.
    EXPECT_NO_THROW(store.removeCloudToken(Keys::email));
}

}  // namespace
}  // namespace velto
