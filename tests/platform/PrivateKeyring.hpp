#pragma once

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/SocketFolder.hpp"
#include "PrivateSessionBus.hpp"

namespace velto::test {

// A gnome-keyring of the test process's own: a home, data and runtime
// folder of its own, and a private session bus that starts the keyring
// daemon on first use, its login collection (the default one) unlocked with
// `password`. The bus has no prompter, so whatever asks the keyring to
// unlock is refused instead of waiting for someone at a screen.
//
// One for the whole process, started by the first test that asks: libsecret
// keeps its proxy of the service, and through it GIO's shared connection to
// the session bus, until the process ends, so a second bus would never be
// reached. Its tests set DBUS_SESSION_BUS_ADDRESS to address() while they
// run, use items of their own, and leave the collection unlocked.
class PrivateKeyring {
public:
    static constexpr const char* password = "test-password";
    static constexpr const char* loginCollection = "/org/freedesktop/secrets/collection/login";

    // The process's keyring; nullptr when gnome-keyring is not installed or
    // no bus could be started here.
    static const PrivateKeyring* shared() {
        static const std::unique_ptr<PrivateKeyring> keyring = [] {
            std::unique_ptr<PrivateKeyring> made;
            if (::access("/usr/bin/gnome-keyring-daemon", X_OK) == 0) made.reset(new PrivateKeyring);
            if (made && !made->bus_->started()) made.reset();
            return made;
        }();
        return keyring.get();
    }

    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& address() const { return bus_->address(); }

    // Locks the login collection, as the desktop does after a while or on
    // the owner's word. Throws std::runtime_error when the keyring refuses.
    void lockLogin() const {
        Connection bus(bus_->address());
        GVariant* paths = g_variant_new_objv(&loginCollection, 1);
        GVariant* reply = bus.call("org.freedesktop.Secret.Service", "Lock", g_variant_new_tuple(&paths, 1));
        g_variant_unref(reply);
    }

    // Unlocks the login collection with its password, without a prompt,
    // through gnome-keyring's own interface for that. Throws
    // std::runtime_error when the keyring refuses.
    void unlockLogin() const {
        Connection bus(bus_->address());
        // The master password travels in a "plain" session, which lives as
        // long as the connection that opened it.
        GVariant* opened = bus.call("org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")));
        const gchar* session = nullptr;
        g_variant_get_child(opened, 1, "&o", &session);
        GVariant* none = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
        GVariant* secret = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1);
        GVariant* reply =
            bus.call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                     g_variant_new("(o(o@ay@ays))", loginCollection, session, none, secret, "text/plain"));
        g_variant_unref(reply);
        g_variant_unref(opened);
    }

private:
    // A connection of its own, not the process's shared one the store uses.
    class Connection {
    public:
        explicit Connection(const std::string& address) {
            GError* error = nullptr;
            auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
            connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
            if (!connection_) fail("cannot reach the test's bus", error);
        }
        ~Connection() {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // The reply of a call to the keyring's service object.
        GVariant* call(const char* interface, const char* method, GVariant* parameters) const {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.secrets",
                                                          "/org/freedesktop/secrets", interface, method, parameters,
                                                          nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
            if (!reply) fail(std::string("the keyring refused ") + method, error);
            return reply;
        }

    private:
        [[noreturn]] static void fail(const std::string& what, GError* error) {
            const std::string message = what + ": " + (error ? error->message : "no reason given");
            if (error) g_error_free(error);
            throw std::runtime_error(message);
        }

        GDBusConnection* connection_ = nullptr;
    };

    // The daemon, started by the bus, takes its folders from the bus's
    // environment. Its control socket lies in the runtime folder: a short path.
    PrivateKeyring() {
        std::filesystem::create_directories(home_ / "data");
        std::filesystem::create_directories(home_ / "runtime");
        ::chmod((home_ / "runtime").c_str(), 0700);
        ScopedEnvironment homeVar("HOME", home_.path().string());
        ScopedEnvironment dataVar("XDG_DATA_HOME", (home_ / "data").string());
        ScopedEnvironment runtimeVar("XDG_RUNTIME_DIR", (home_ / "runtime").string());
        bus_ = std::make_unique<PrivateSessionBus>(std::map<std::string, std::string>{
            {"org.freedesktop.secrets",
             std::string("printf ") + password +
                 " | DBUS_SESSION_BUS_ADDRESS=$DBUS_STARTER_ADDRESS /usr/bin/gnome-keyring-daemon "
                 "--foreground --components=secrets --unlock >/dev/null 2>&1"}});
    }

    SocketFolder home_;
    std::unique_ptr<PrivateSessionBus> bus_;
};

}  // namespace velto::test
