#include "platform/LibsecretSecretStore.hpp"

#include <cerrno>

#include "platform/GioDeadline.hpp"
#include "platform/GioLibrary.hpp"
#include "platform/SecretLibrary.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {
namespace {

const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "com.orrinvaldmark.VeltoMacAmbervale.Secret";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &instance;
}

std::string takeSecretMessage(GError* error, const GioDeadline& deadline) {
    std::string message = deadline.expired() ? "the Secret Service did not answer in time"
                                             : (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return message;
}

}  // namespace

LibsecretSecretStore::LibsecretSecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {
    GioDeadline deadline(timeout_);
    GError* error = nullptr;
    bus_ = gio().bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error);
    if (!bus_) throw SecretStoreError(ENOTCONN, "no session bus: " + takeSecretMessage(error, deadline));
    gio().dbus_connection_set_exit_on_close(bus_, FALSE);

    SecretService* service = libsecret().service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (!service) {
        gio().object_unref(bus_);
        throw SecretStoreError(ENOTCONN, "cannot open the Secret Service: " + takeSecretMessage(error, deadline));
    }
    gio().object_unref(service);
}

LibsecretSecretStore::~LibsecretSecretStore() { gio().object_unref(bus_); }

std::optional<std::string> LibsecretSecretStore::read(const std::string& service, const std::string& account) const {
    GioDeadline deadline(timeout_);
    GError* error = nullptr;
    SecretValue* value = libsecret().password_lookup_binary_sync(schema(), deadline.cancellable(), &error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = libsecret().value_get(value, &length);
    std::optional<std::string> secret;
    if (bytes) secret.emplace(bytes, length);
    libsecret().value_unref(value);
    if (secret && !isValidUTF8(*secret)) return std::nullopt;
    return secret;
}

void LibsecretSecretStore::write(const std::string& service, const std::string& account, const std::string& secret) {
    if (!isValidUTF8(secret)) throw SecretStoreError(EINVAL, "secret for " + service + " " + account + " is not UTF-8 text");
    GioDeadline deadline(timeout_);
    GError* error = nullptr;
    SecretValue* value = libsecret().value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    std::string label = "VeltoMacAmbervale " + service + " " + account;
    gboolean stored = libsecret().password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        deadline.cancellable(), &error, "service", service.c_str(),
                                                        "account", account.c_str(), nullptr);
    libsecret().value_unref(value);
    if (!stored) {
        int code = error ? error->code : EIO;
        throw SecretStoreError(code, "secret for " + service + " " + account + " not saved: " + takeSecretMessage(error, deadline));
    }
}

void LibsecretSecretStore::remove(const std::string& service, const std::string& account) {
    GioDeadline deadline(timeout_);
    GError* error = nullptr;
    libsecret().password_clear_sync(schema(), deadline.cancellable(), &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    const bool cleared = !error && !deadline.expired();
    const int code = error ? error->code : ETIMEDOUT;
    const std::string why = cleared ? "" : takeSecretMessage(error, deadline);
    // libsecret passes over an item in a locked keyring as if there were
    // none, both when clearing and when looking up; it comes back at the
    // next unlock, so only a search that sees locked items tells what stayed.
    // The service may also have cleared the item and answered late, or with
    // an error about something after it: only an item still there stayed.
    const std::string item = "secret for " + service + " " + account;
    const Search left = whatIsHeld(service, account);
    switch (left.holding) {
        case Holding::nothing:
            return;
        case Holding::locked:
            throw SecretStoreError(EACCES,
                                   item + " not removed: the keyring holding it is locked; unlock it and remove again");
        case Holding::unlocked:
            // A clear that answered in time removed what it could see; an
            // item there now was written since.
            if (cleared) return;
            break;
        case Holding::unknown:
            if (cleared) {
                throw SecretStoreError(EIO, item + ": cannot tell whether a locked copy stayed: " + left.problem);
            }
            break;
    }
    throw SecretStoreError(code, item + " not removed: " + why);
}

LibsecretSecretStore::Search LibsecretSecretStore::whatIsHeld(const std::string& service,
                                                           const std::string& account) const {
    GioDeadline deadline(timeout_);
    GError* error = nullptr;
    GHashTable* query =
        libsecret().attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    // Without SECRET_SEARCH_UNLOCK, and no look-up of the secret: either
    // would ask the keyring to unlock, which can put a prompt on the owner's
    // screen.
    GList* items =
        libsecret().service_search_sync(nullptr, schema(), query, SECRET_SEARCH_ALL, deadline.cancellable(), &error);
    g_hash_table_unref(query);
    // Only a search that answered in time, without an error, tells that
    // nothing is there.
    Search found{Holding::nothing, ""};
    if (error || deadline.expired()) found = {Holding::unknown, takeSecretMessage(error, deadline)};
    for (GList* item = items; item; item = item->next) {
        if (libsecret().item_get_locked(static_cast<SecretItem*>(item->data))) found = {Holding::locked, ""};
        else if (found.holding == Holding::nothing) found.holding = Holding::unlocked;
    }
    g_list_free_full(items, gio().object_unref);
    return found;
}

std::vector<std::string> LibsecretSecretStore::accounts(const std::string& service) const {
    GioDeadline deadline(timeout_);
    GError* error = nullptr;
    GHashTable* query = libsecret().attributes_build(schema(), "service", service.c_str(), nullptr);
    GList* items =
        libsecret().service_search_sync(nullptr, schema(), query, SECRET_SEARCH_ALL, deadline.cancellable(), &error);
    g_hash_table_unref(query);
    if (error) g_error_free(error);
    std::vector<std::string> out;
    // The search gives SecretItems; a plain cast, since GObject's checked
    // one would need the type system at link time.
    for (GList* item = items; item; item = item->next) {
        GHashTable* attributes = libsecret().item_get_attributes(static_cast<SecretItem*>(item->data));
        if (!attributes) continue;
        if (auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) out.emplace_back(account);
        g_hash_table_unref(attributes);
    }
    g_list_free_full(items, gio().object_unref);
    return out;
}

}  // namespace velto
