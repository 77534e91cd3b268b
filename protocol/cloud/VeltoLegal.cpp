#include "protocol/cloud/VeltoLegal.hpp"

#ifndef VELTO_WEB_ORIGIN
#error "VELTO_WEB_ORIGIN is set by protocol/CMakeLists.txt"
#endif

namespace velto::VeltoLegal {

const std::string& webOrigin() {
    static const std::string origin = VELTO_WEB_ORIGIN;
    return origin;
}

const std::string& privacyURLText() {
    static const std::string text = webOrigin() + "/privacy";
    return text;
}

}  // namespace velto::VeltoLegal
