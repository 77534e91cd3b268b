#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace velto {

// The Avahi client, opened the first time the host publishes its service
// rather than when it starts: linked, libavahi-client and libavahi-common
// were mapped and bound before main, although the service is published only
// once the runtime runs. (The D-Bus and systemd libraries behind them come
// with Qt anyway.) Call through avahi():
// avahi().client_new(...). get() throws std::runtime_error when the library
// cannot be opened.
class AvahiLibrary {
public:
    static const AvahiLibrary& get();

    // The functions the publisher calls, under Avahi's names without "avahi_".
#define VELTO_AVAHI_FUNCTIONS(X)                                                                            \
    X(client_new) X(client_free) X(client_errno) X(strerror)                                               \
    X(threaded_poll_new) X(threaded_poll_get) X(threaded_poll_start) X(threaded_poll_stop)                 \
    X(threaded_poll_free) X(entry_group_new) X(entry_group_reset) X(entry_group_is_empty)                  \
    X(entry_group_get_client) X(entry_group_add_service_strlst) X(entry_group_commit)                      \
    X(string_list_add_pair) X(string_list_free)

#define VELTO_AVAHI_POINTER(name) decltype(&::avahi_##name) name = nullptr;
    VELTO_AVAHI_FUNCTIONS(VELTO_AVAHI_POINTER)
#undef VELTO_AVAHI_POINTER

private:
    AvahiLibrary();
};

inline const AvahiLibrary& avahi() { return AvahiLibrary::get(); }

}  // namespace velto
