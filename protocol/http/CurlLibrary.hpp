#pragma once

#include <curl/curl.h>

namespace velto {

// libcurl's functions, found the first time the host makes a request rather
// than when it starts. libcurl brings some twenty-five libraries of its own
// (TLS, Kerberos, LDAP, IDN, HTTP/2 ...) whose loading and symbol binding
// was a large part of the window's start-up, for a host that may make no
// request for minutes.
//
// Call through curl(): curl().easy_setopt(handle, CURLOPT_URL, url). The
// library is loaded once for the process and stays loaded. When it cannot be
// loaded, get() throws HTTPError and a later call tries again.
class CurlLibrary {
public:
    static const CurlLibrary& get();
    // The same table, for a test that stands between the host and libcurl
    // to make it answer as it does only by chance. Loads it as get() does.
    static CurlLibrary& replaceableForTests();

    // The functions the host calls, under libcurl's names without "curl_".
#define VELTO_CURL_FUNCTIONS(X)                                                                           \
    X(global_init) X(version_info) X(free) X(slist_append) X(slist_free_all)                             \
    X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_reset) X(easy_cleanup) X(easy_strerror)           \
    X(share_init) X(share_setopt) X(share_cleanup)                                                        \
    X(multi_init) X(multi_setopt) X(multi_add_handle) X(multi_remove_handle) X(multi_perform)             \
    X(multi_poll) X(multi_wakeup) X(multi_info_read) X(multi_socket_action) X(multi_cleanup)              \
    X(url) X(url_set) X(url_get) X(url_cleanup)

#define VELTO_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
    VELTO_CURL_FUNCTIONS(VELTO_CURL_POINTER)
#undef VELTO_CURL_POINTER

private:
    CurlLibrary();
};

inline const CurlLibrary& curl() { return CurlLibrary::get(); }

}  // namespace velto
