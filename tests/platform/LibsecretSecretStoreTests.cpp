#include "platform/LibsecretSecretStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "PrivateKeyring.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "com.orrinvaldmark.VeltoMacAmbervale.cloud";

bool lists(const LibsecretSecretStore& store, const std::string& account) {
    const auto accounts = store.accounts(kService);
    return std::find(accounts.begin(), accounts.end(), account) != accounts.end();
}

// The login collection locked for a while; unlocked again at the end
// whatever happens, since the keyring serves the process's other tests.
class LockedLogin {
public:
    explicit LockedLogin(const test::PrivateKeyring& keyring) : keyring_(keyring) { keyring_.lockLogin(); }
    ~LockedLogin() {
        try {
            unlock();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    LockedLogin(const LockedLogin&) = delete;
    LockedLogin& operator=(const LockedLogin&) = delete;

    void unlock() {
        if (locked_) keyring_.unlockLogin();
        locked_ = false;
    }

private:
    const test::PrivateKeyring& keyring_;
    bool locked_ = true;
};

// A keyring locks itself after a while or on the owner's word, and libsecret
// then answers a clear as if there were nothing to clear. The item comes
// back at the next unlock, so a removal that said it was done would lie.
TEST(LibsecretSecretStoreTests, ARemovalFromALockedKeyringNamesTheItemThatStayedAndDoesNotUnlock) {
    const test::PrivateKeyring* keyring = test::PrivateKeyring::shared();
    if (!keyring) GTEST_SKIP() << "no gnome-keyring, or dbus-daemon could not be started here";
    test::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", keyring->address());
    LibsecretSecretStore store(20s);
    store.write(kService, "refresh-token", "the-secret-value");
    LockedLogin locked(*keyring);

    try {
        store.remove(kService, "refresh-token");
        ADD_FAILURE() << "the removal from a locked keyring returned as if the item were gone";
    } catch (const SecretStoreError& stayed) {
        const std::string message = stayed.what();
        EXPECT_NE(message.find("refresh-token"), std::string::npos) << message;
        EXPECT_NE(message.find("locked"), std::string::npos) << message;
        EXPECT_EQ(message.find("the-secret-value"), std::string::npos) << message;
    }
    // An item that is not there is gone, locked keyring or not.
    EXPECT_NO_THROW(store.remove(kService, "never-there"));
    // The store asked for no unlock: the item is still locked.
    EXPECT_TRUE(lists(store, "refresh-token"));
    EXPECT_THROW(store.remove(kService, "refresh-token"), SecretStoreError);

    // The error told the truth: the secret is there once the keyring opens.
    locked.unlock();
    EXPECT_EQ(store.read(kService, "refresh-token"), "the-secret-value");
    // And unlocked, it goes.
    store.remove(kService, "refresh-token");
    EXPECT_EQ(store.read(kService, "refresh-token"), std::nullopt);
    EXPECT_FALSE(lists(store, "refresh-token"));
}

}  // namespace
}  // namespace velto
