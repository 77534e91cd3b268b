#include "platform/SecretLibrary.hpp"

#include "platform/LoadedLibrary.hpp"

namespace velto {

SecretLibrary::SecretLibrary() {
    // The runtime name of libsecret 1.
    const LoadedLibrary library("libsecret-1.so.0");
#define VELTO_SECRET_FIND(name) library.find(name, "secret_" #name);
    VELTO_SECRET_FUNCTIONS(VELTO_SECRET_FIND)
#undef VELTO_SECRET_FIND
}

const SecretLibrary& SecretLibrary::get() {
    // A constructor that throws leaves the static unset, so the next call tries again.
    static const SecretLibrary library;
    return library;
}

}  // namespace velto
