#include "platform/GioLibrary.hpp"

#include "platform/LoadedLibrary.hpp"

namespace velto {

GioLibrary::GioLibrary() {
    // The runtime names of GIO and GObject 2.0.
    const LoadedLibrary library("libgio-2.0.so.0");
#define VELTO_GIO_FIND(name) library.find(name, "g_" #name);
    VELTO_GIO_FUNCTIONS(VELTO_GIO_FIND)
#undef VELTO_GIO_FIND
    const LoadedLibrary objects("libgobject-2.0.so.0");
    objects.find(object_unref, "g_object_unref");
}

const GioLibrary& GioLibrary::get() {
    // A constructor that throws leaves the static unset, so the next call tries again.
    static const GioLibrary library;
    return library;
}

}  // namespace velto
