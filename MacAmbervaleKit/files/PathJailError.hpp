#pragma once

#include <string>
#include <vector>

#include "protocol/wire/Error.hpp"

namespace velto {

// A path that lies outside every allowed root once it is cleaned and its
// links are resolved. `virtualPath` is the text exactly as the caller passed
// it, `resolved` the absolute path it came to, `roots` the allowed roots with
// their links resolved, in search order.
class PathJailError : public Error {
public:
    PathJailError(std::string virtualPath, std::string resolved, std::vector<std::string> roots);

    const std::string& virtualPath() const noexcept { return virtualPath_; }
    const std::string& resolved() const noexcept { return resolved_; }
    const std::vector<std::string>& roots() const noexcept { return roots_; }

    static std::string errorDescription(const std::string& virtualPath, const std::string& resolved,
                                        const std::vector<std::string>& roots);

    friend bool operator==(const PathJailError& a, const PathJailError& b) {
        return a.virtualPath_ == b.virtualPath_ && a.resolved_ == b.resolved_ && a.roots_ == b.roots_;
    }

private:
    std::string virtualPath_;
    std::string resolved_;
    std::vector<std::string> roots_;
};

}  // namespace velto
