#pragma once

#include <gio/gio.h>

namespace velto {

// GIO and GObject, opened the first time a platform layer speaks to the
// session bus rather than when the host starts. GLib itself is mapped by Qt
// anyway and called directly; GIO brings half a dozen libraries of its own
// (mount, blkid, selinux ...), whose binding the window's start waited for.
// Call through gio(): gio().dbus_connection_call_sync(...). get() throws
// std::runtime_error when they cannot be opened.
class GioLibrary {
public:
    static const GioLibrary& get();

    // The functions the platform layers call, under their names without "g_".
#define VELTO_GIO_FUNCTIONS(X)                                                                              \
    X(bus_get_sync) X(dbus_connection_new_for_address_sync) X(dbus_connection_set_exit_on_close)          \
    X(dbus_connection_call_sync) X(dbus_connection_close) X(cancellable_new) X(cancellable_cancel)        \
    X(cancellable_is_cancelled)

#define VELTO_GIO_POINTER(name) decltype(&::g_##name) name = nullptr;
    VELTO_GIO_FUNCTIONS(VELTO_GIO_POINTER)
#undef VELTO_GIO_POINTER
    // GObject's: every GIO object the layers hold is released through it.
    decltype(&::g_object_unref) object_unref = nullptr;

private:
    GioLibrary();
};

inline const GioLibrary& gio() { return GioLibrary::get(); }

}  // namespace velto
