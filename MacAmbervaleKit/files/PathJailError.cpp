#include "MacAmbervaleKit/files/PathJailError.hpp"

#include <utility>

namespace velto {

PathJailError::PathJailError(std::string virtualPath, std::string resolved, std::vector<std::string> roots)
    : Error("PathJail", 1, errorDescription(virtualPath, resolved, roots)),
      virtualPath_(std::move(virtualPath)),
      resolved_(std::move(resolved)),
      roots_(std::move(roots)) {}

std::string PathJailError::errorDescription(const std::string& virtualPath, const std::string& resolved,
                                            const std::vector<std::string>& roots) {
    std::string joined;
    for (const auto& root : roots) {
        if (!joined.empty()) joined += ", ";
        joined += root;
    }
    return "Path escapes jail: '" + virtualPath + "' resolved to '" + resolved +
           "' which is outside the allowed roots [" + joined +
           "]. scripts.run is jailed to the same roots as SFTP (Projects + tmp + TeamShared when Team isolation "
           "is on; otherwise the Ambervale projects root).";
}

}  // namespace velto
