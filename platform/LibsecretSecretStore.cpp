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
    // Nothing to clear is no error.
    if (!error && !deadline.expired()) return;
    const int code = error ? error->code : ETIMEDOUT;
    const std::string why = takeSecretMessage(error, deadline);
    // The service may have cleared the item and answered late, or with an
    // error about something after it: only an item still there stayed.
    if (isAbsent(service, account)) return;
    throw SecretStoreError(code, "secret for " + service + " " + account + " not removed: " + why);
}

bool LibsecretSecretStore::isAbsent(const std::string& service, const std::string& account) const {
    GioDeadline deadline(timeout_);
    GError* error = nullptr;
    SecretValue* value = libsecret().password_lookup_binary_sync(schema(), deadline.cancellable(), &error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    // Only a look-up that answered in time, without an error, tells that
    // nothing is there; any doubt counts as present.
    const bool answered = !error && !deadline.expired();
    if (error) g_error_free(error);
    if (value) {
        libsecret().value_unref(value);
        return false;
    }
    return answered;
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
