#include "MacAmbervaleKit/isolation/HostSigningTool.hpp"

#include <unistd.h>

namespace velto {

std::filesystem::path HostSigningTool::path() {
    std::error_code error;
    const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() /
                                         "velto-security";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
#ifdef VELTO_SECURITY_BUILT
    if (::access(VELTO_SECURITY_BUILT, X_OK) == 0) return VELTO_SECURITY_BUILT;
#endif
    return beside;
}

}  // namespace velto
