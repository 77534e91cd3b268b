#pragma once

#include <string>

#include "protocol/wire/Error.hpp"

namespace velto {

// A failure the GitHub client reports itself (an HTTP status, an error
// object, a reply it cannot use); its message is what the user reads.
class GitHubError : public Error {
public:
    explicit GitHubError(const std::string& message) : Error("GitHub", 1, message) {}
};

}  // namespace velto
