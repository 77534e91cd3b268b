#include "protocol/http/CurlLibrary.hpp"

#include <dlfcn.h>

#include <string>

#include "protocol/http/HTTPError.hpp"

namespace velto {
namespace {

// The runtime name of the libcurl the headers describe (its ABI has been
// 4 since 2006).
constexpr const char* kLibraryName = "libcurl.so.4";

}  // namespace

CurlLibrary::CurlLibrary() {
    // Local: libcurl's own dependencies stay out of the host's global symbol
    // scope, as they were not in it before the first request either.
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        throw HTTPError(HTTPError::Kind::transport, std::string("cannot load ") + kLibraryName + ": " + (reason ? reason : "unknown error"));
    }
#define VELTO_CURL_FIND(name)                                                                                 \
    name = reinterpret_cast<decltype(name)>(dlsym(library, "curl_" #name));                                  \
    if (!name) throw HTTPError(HTTPError::Kind::transport, std::string(kLibraryName) + " has no curl_" #name);
    VELTO_CURL_FUNCTIONS(VELTO_CURL_FIND)
#undef VELTO_CURL_FIND
}

CurlLibrary& CurlLibrary::replaceableForTests() {
    // A constructor that throws leaves the static unset, so the next call tries again.
    static CurlLibrary library;
    return library;
}

const CurlLibrary& CurlLibrary::get() { return replaceableForTests(); }

}  // namespace velto
