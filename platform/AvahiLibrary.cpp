#include "platform/AvahiLibrary.hpp"

#include "platform/LoadedLibrary.hpp"

namespace velto {

AvahiLibrary::AvahiLibrary() {
    // The runtime name of the Avahi client 3; the common functions (error
    // texts, event loop, string lists) come from libavahi-common, which it
    // loads, and are found through it.
    const LoadedLibrary library("libavahi-client.so.3");
#define VELTO_AVAHI_FIND(name) library.find(name, "avahi_" #name);
    VELTO_AVAHI_FUNCTIONS(VELTO_AVAHI_FIND)
#undef VELTO_AVAHI_FIND
}

const AvahiLibrary& AvahiLibrary::get() {
    // A constructor that throws leaves the static unset, so the next call tries again.
    static const AvahiLibrary library;
    return library;
}

}  // namespace velto
