#pragma once

#include <string>

namespace velto {

// The signed-in cloud account, as far as the host reads it.
struct CloudUser {
    std::string email;

    bool operator==(const CloudUser&) const = default;
};

}  // namespace velto
