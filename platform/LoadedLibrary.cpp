#include "platform/LoadedLibrary.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace velto {
namespace {

std::string loaderReason() {
    const char* reason = dlerror();
    return reason ? reason : "unknown error";
}

}  // namespace

LoadedLibrary::LoadedLibrary(const std::string& fileName)
    : fileName_(fileName), handle_(dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) throw std::runtime_error("cannot load " + fileName_ + ": " + loaderReason());
}

void* LoadedLibrary::address(const char* symbol) const {
    dlerror();
    void* found = dlsym(handle_, symbol);
    if (!found) throw std::runtime_error(fileName_ + " has no " + symbol + ": " + loaderReason());
    return found;
}

}  // namespace velto
