#pragma once

#include <gio/gio.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

namespace velto::test {

// A desktop service stand-in on a test's bus: owns a well-known name and
// serves one object whose interface is given as introspection XML, on a
// thread and main loop of its own. Method calls reach `onCall` on that
// thread; `beforeStop` runs there after the loop has ended, for instance to
// answer calls that were held back.
class BusService {
public:
    using CallHandler = std::function<void(const std::string& method, GVariant* parameters,
                                           GDBusMethodInvocation* invocation)>;

    BusService(const std::string& address, const char* name, const char* path, const char* introspection,
               CallHandler onCall, std::function<void()> beforeStop = {})
        : onCall_(std::move(onCall)), beforeStop_(std::move(beforeStop)) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, name, path, introspection, ready = std::move(ready)]() mutable {
            run(address, name, path, introspection, ready);
        });
        ok_ = started.get();
    }

    ~BusService() {
        // Quitting from inside the loop: a quit that came before the loop ran
        // would be lost and the join would never return.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Whether the object is served and the name is ours.
    bool ok() const { return ok_; }

private:
    void run(const std::string& address, const char* name, const char* path, const char* introspection,
             std::promise<bool>& ready) {
        GMainContext* context = context_;
        g_main_context_push_thread_default(context);
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* connection =
            g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable vtable = {&BusService::dispatch, nullptr, nullptr, {}};
        guint registration = 0;
        bool owned = false;
        if (connection && node) {
            registration = g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, this,
                                                             nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;  // primary owner
                g_variant_unref(reply);
            }
        }
        const bool serving = registration != 0 && owned;
        ready.set_value(serving);
        if (serving) g_main_loop_run(loop_);
        if (beforeStop_) beforeStop_();
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (connection) {
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context);
    }

    static void dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<BusService*>(self)->onCall_(method, parameters, invocation);
    }

    CallHandler onCall_;
    std::function<void()> beforeStop_;
    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
    bool ok_ = false;
};

}  // namespace velto::test
