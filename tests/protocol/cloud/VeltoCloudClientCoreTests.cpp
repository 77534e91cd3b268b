#include <gtest/gtest.h>

#include <limits>

#include "protocol/cloud/CloudCredentialKeys.hpp"
#include "protocol/cloud/CloudEngineFixture.hpp"

namespace velto::test {
namespace {

// A store whose writes of one key, or removals of another, fail, as a
// locked keyring would.
class FailingStore final : public ICloudTokenStore {
public:
    explicit FailingStore(std::string failing, std::string failingRemoval = {})
        : failing_(std::move(failing)), failingRemoval_(std::move(failingRemoval)) {}
    void preloadAll() override {}
    std::optional<std::string> cloudToken(const std::string& key) const override { return inner_.cloudToken(key); }
    void setCloudToken(const std::string& key, const std::string& value) override {
        if (key == failing_) throw Error("Keyring", 1, "locked");
        inner_.setCloudToken(key, value);
    }
    void removeCloudToken(const std::string& key) override {
        if (key == failingRemoval_) throw Error("Keyring", 1, "could not remove " + key);
        inner_.removeCloudToken(key);
    }

private:
    std::string failing_;
    std::string failingRemoval_;
    MemoryCloudTokenStore inner_;
};

class VeltoCloudClientCoreTests : public ::testing::Test {
protected:
    std::shared_ptr<VeltoCloudClient> make(std::string platformUUID, std::shared_ptr<ICloudTokenStore> store) {
        VeltoCloudClient::Options options;
        options.postToMainActor = [this](std::function<void()> work) { boost::asio::post(mainActor.context(), std::move(work)); };
        options.now = [] { return Date() + std::chrono::seconds(1'900'000'000); };
        options.platformUUID = std::move(platformUUID);
        options.readBaseURL = [this] { return setting; };
        options.writeBaseURL = [this](const std::string& text) { setting = text; };
        auto client = VeltoCloudClient::make(std::move(options));
        client->setTokenStore(std::move(store));
        client->setOnAuthChange([this](bool signedIn) { mainActor.record(signedIn ? "signed in" : "signed out"); });
        return client;
    }

    TestMainActor mainActor;
    std::optional<std::string> setting;
};

TEST_F(VeltoCloudClientCoreTests, TheMachineIDComesFromThePlatformIDElseFromTheStore) {
    auto store = std::make_shared<MemoryCloudTokenStore>();
    store->setCloudToken(CloudCredentialKeys::machineId, "stale");
    const auto derived = VeltoCloudClient::deriveMachineID("4c4c4544-0042");
    EXPECT_EQ(make(" 4C4C4544-0042\n", store)->machineID(), derived);
    EXPECT_EQ(store->cloudToken(CloudCredentialKeys::machineId), derived);

    auto empty = std::make_shared<MemoryCloudTokenStore>();
    auto client = make("", empty);
    const std::string first = client->machineID();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(first, client->machineID());
    EXPECT_EQ(first, [&] { std::string lower = first; for (char& c : lower) c = static_cast<char>(std::tolower(c)); return lower; }());

    auto storeless = make("", nullptr);
    EXPECT_NE(storeless->machineID(), storeless->machineID());
}

TEST_F(VeltoCloudClientCoreTests, SaveSessionStoresTheExpiryClampedAndTellsTheOwner) {
    struct Case {
        std::int64_t expiresIn;
        std::string stored;
    };
    const std::vector<Case> cases{
        {3600, "1900003600"},
        {0, "1900000000"},
        {-50, "1900000000"},
        // Held at the last whole second a Date holds, early in 2262.
        {std::numeric_limits<std::int64_t>::max(), "9223372036"},
        {std::numeric_limits<std::int64_t>::max() - 1'899'999'999, "9223372036"},
        {9'223'372'036 - 1'900'000'000, "9223372036"},
    };
    auto store = std::make_shared<MemoryCloudTokenStore>();
    auto client = make("", store);
    for (const Case& c : cases) {
        client->saveSession(CloudTokens{"at", "rt", c.expiresIn, "Bearer"}, "");
        EXPECT_EQ(store->cloudToken(CloudCredentialKeys::accessTokenExpiresAt), c.stored) << c.expiresIn;
    }
    EXPECT_FALSE(client->email());  // an empty e-mail changes nothing
    EXPECT_EQ(mainActor.events(6), std::vector<std::string>(6, "signed in"));
}

// An expiry past what a Date holds, sent by the cloud or found in the
// store, reads as the latest Date: never as a time wrapped into the past,
// which would have every call refresh the token first.
TEST_F(VeltoCloudClientCoreTests, AnExpiryBeyondWhatADateHoldsReadsAsTheLatestOne) {
    const Date latest = Date() + std::chrono::seconds(9'223'372'036);
    const Date now = Date() + std::chrono::seconds(1'900'000'000);
    auto store = std::make_shared<MemoryCloudTokenStore>();
    auto client = make("", store);
    client->saveSession(CloudTokens{"at", "rt", std::numeric_limits<std::int64_t>::max(), "Bearer"}, "");
    EXPECT_EQ(client->accessTokenExpiry(), latest);
    const std::vector<std::pair<std::string, Date>> stored{
        {"9223372036854775807", latest}, {"1e300", latest}, {"9223372037", latest},
        {"-1e300", Date() + std::chrono::ceil<std::chrono::seconds>(Date::min().time_since_epoch())},
        {"1900000060", now + std::chrono::seconds(60)}};
    for (const auto& [text, expected] : stored) {
        store->setCloudToken(CloudCredentialKeys::accessTokenExpiresAt, text);
        EXPECT_EQ(client->accessTokenExpiry(), expected) << text;
    }
}

TEST_F(VeltoCloudClientCoreTests, SignOutKeepsTheLastEmailUnlessAsked) {
    auto store = std::make_shared<MemoryCloudTokenStore>();
    auto client = make("", store);
    for (bool clear : {false, true}) {
        client->saveSession(CloudTokens{"at", "rt", 60, "Bearer"}, "owner@example.org");
        store->setCloudToken(CloudCredentialKeys::appleUserID, "apple");
        client->signOut(clear);
        for (const char* key : {CloudCredentialKeys::accessToken, CloudCredentialKeys::refreshToken,
                                CloudCredentialKeys::accessTokenExpiresAt, CloudCredentialKeys::email,
                                CloudCredentialKeys::appleUserID}) {
            EXPECT_FALSE(store->cloudToken(key)) << key;
        }
        EXPECT_EQ(client->lastEmail().has_value(), !clear);
    }
    EXPECT_EQ(mainActor.events(4), (std::vector<std::string>{"signed in", "signed out", "signed in", "signed out"}));
}

TEST_F(VeltoCloudClientCoreTests, SignOutRemovesEveryOtherItemAndThrowsNamingTheOneThatStayed) {
    struct Case {
        const char* stays;
        bool stillSignedIn;
    };
    std::size_t seen = 0;
    for (const auto& c : {Case{CloudCredentialKeys::accessToken, true}, Case{CloudCredentialKeys::refreshToken, false},
                          Case{CloudCredentialKeys::lastEmail, false}}) {
        auto store = std::make_shared<FailingStore>("", c.stays);
        auto client = make("", store);
        client->saveSession(CloudTokens{"at-secret", "rt-secret", 60, "Bearer"}, "owner@example.org");
        store->setCloudToken(CloudCredentialKeys::lastEmail, "owner@example.org");
        try {
            client->signOut(true);
            ADD_FAILURE() << c.stays << ": the sign-out did not throw";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("could not remove ") + c.stays);
        }
        for (const char* key : {CloudCredentialKeys::accessToken, CloudCredentialKeys::refreshToken,
                                CloudCredentialKeys::accessTokenExpiresAt, CloudCredentialKeys::email,
                                CloudCredentialKeys::lastEmail}) {
            EXPECT_EQ(store->cloudToken(key).has_value(), key == std::string(c.stays)) << c.stays << " " << key;
        }
        EXPECT_EQ(client->isSignedIn(), c.stillSignedIn) << c.stays;
        // The sign-in, then what the sign-out left.
        seen += 2;
        EXPECT_EQ(mainActor.events(seen).at(seen - 1), c.stillSignedIn ? "signed in" : "signed out") << c.stays;
    }
}

TEST_F(VeltoCloudClientCoreTests, AStoreThatCannotWriteATokenFailsTheSaveButNotTheExpiry) {
    auto lockedToken = make("", std::make_shared<FailingStore>(CloudCredentialKeys::refreshToken));
    EXPECT_THROW(lockedToken->saveSession(CloudTokens{"at", "rt", 60, "Bearer"}, ""), Error);
    auto lockedExpiry = make("", std::make_shared<FailingStore>(CloudCredentialKeys::accessTokenExpiresAt));
    lockedExpiry->saveSession(CloudTokens{"at", "rt", 60, "Bearer"}, "");
    EXPECT_TRUE(lockedExpiry->isSignedIn());
    EXPECT_THROW(make("", nullptr)->saveSession(CloudTokens{"at", "rt", 60, "Bearer"}, ""), CloudAPIError);
}

TEST_F(VeltoCloudClientCoreTests, TheBaseURLIsTheAcceptedSettingElseTheBuiltInOne) {
    auto client = make("", nullptr);
    EXPECT_EQ(client->baseURL(), VeltoCloudClient::defaultBaseURL);
    client->setBaseURL(" https://api.example.org/ ");
    EXPECT_EQ(setting, "https://api.example.org");
    client->setBaseURL("http://api.example.org");  // refused: the previous one stays
    EXPECT_EQ(client->baseURL(), "https://api.example.org");
    setting = "ftp://written.by.hand";
    EXPECT_EQ(client->baseURL(), VeltoCloudClient::defaultBaseURL);
}

TEST_F(VeltoCloudClientCoreTests, TheExpiryIsReadOnlyFromAWholeNumberText) {
    auto store = std::make_shared<MemoryCloudTokenStore>();
    auto client = make("", store);
    const std::vector<std::pair<std::string, bool>> cases{
        {"1900000000", true}, {"1900000000.5", true}, {" 1900000000", false}, {"1900000000s", false}, {"", false},
        {"nan", false}};
    for (const auto& [text, parsed] : cases) {
        store->setCloudToken(CloudCredentialKeys::accessTokenExpiresAt, text);
        EXPECT_EQ(client->accessTokenExpiry().has_value(), parsed) << text;
    }
}

}  // namespace
}  // namespace velto::test
