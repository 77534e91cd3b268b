#include "platform/SessionBus.hpp"


#include <cstdlib>

#include "platform/GioDeadline.hpp"
#include "platform/GioLibrary.hpp"

namespace velto {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

int milliseconds(std::chrono::milliseconds timeout) { return static_cast<int>(timeout.count()); }

std::string takeMessage(GError* error) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return message;
}

// Calls a method of the bus itself; nothing on failure.
GVariant* callBus(GDBusConnection* connection, const char* method, GVariant* arguments, const char* replyType,
                  std::chrono::milliseconds timeout, std::string& problem) {
    GError* error = nullptr;
    GVariant* reply = gio().dbus_connection_call_sync(connection, kBusName, kBusPath, kBusName, method, arguments,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                                                  milliseconds(timeout), nullptr, &error);
    if (!reply) problem = std::string(method) + " failed: " + takeMessage(error);
    return reply;
}

}  // namespace

SessionBus::SessionBus(GDBusConnection* connection, std::string address)
    : connection_(connection), address_(std::move(address)) {}

SessionBus::~SessionBus() {
    gio().dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    gio().object_unref(connection_);
}

std::unique_ptr<SessionBus> SessionBus::connect(const std::optional<std::string>& address,
                                                std::chrono::milliseconds timeout, std::string& problem) {
    std::string target;
    if (address) {
        target = *address;
    } else if (const char* fromEnvironment = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        target = fromEnvironment;
    }
    if (target.empty()) {
        problem = address ? "no session bus address" : "DBUS_SESSION_BUS_ADDRESS is not set";
        return nullptr;
    }
    GioDeadline deadline(timeout);
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection =
        gio().dbus_connection_new_for_address_sync(target.c_str(), flags, nullptr, deadline.cancellable(), &error);
    if (!connection) {
        std::string message = takeMessage(error);
        problem = deadline.expired() ? "the session bus did not answer within " + std::to_string(timeout.count()) + " ms"
                                     : "cannot reach the session bus: " + message;
        return nullptr;
    }
    // Losing the bus must never end the host.
    gio().dbus_connection_set_exit_on_close(connection, FALSE);
    return std::unique_ptr<SessionBus>(new SessionBus(connection, std::move(target)));
}

bool SessionBus::offers(const std::string& name, std::chrono::milliseconds timeout, std::string& problem) const {
    GVariant* owned = callBus(connection_, "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)", timeout, problem);
    if (!owned) return false;
    gboolean hasOwner = FALSE;
    g_variant_get(owned, "(b)", &hasOwner);
    g_variant_unref(owned);
    if (hasOwner) return true;

    GVariant* activatable = callBus(connection_, "ListActivatableNames", nullptr, "(as)", timeout, problem);
    if (!activatable) return false;
    GVariantIter* names = nullptr;
    g_variant_get(activatable, "(as)", &names);
    bool found = false;
    const gchar* candidate = nullptr;
    while (!found && g_variant_iter_next(names, "&s", &candidate)) found = name == candidate;
    g_variant_iter_free(names);
    g_variant_unref(activatable);
    if (!found) problem = "nothing on the session bus provides " + name;
    return found;
}

}  // namespace velto
