#include "MacAmbervaleKit/ssh/SSHLibrary.hpp"

#include "platform/LoadedLibrary.hpp"

namespace velto {

SSHLibrary::SSHLibrary() {
    // The runtime name of libssh 0.x (ABI 4).
    const LoadedLibrary library("libssh.so.4");
#define VELTO_SSH_FIND(name) library.find(ssh_##name, "ssh_" #name);
    VELTO_SSH_FUNCTIONS(VELTO_SSH_FIND)
#undef VELTO_SSH_FIND
}

const SSHLibrary& SSHLibrary::get() {
    // A constructor that throws leaves the static unset, so the next call tries again.
    static const SSHLibrary library;
    return library;
}

}  // namespace velto
