#pragma once

#include <optional>
#include <string>

namespace velto {

// Whether the window can be shown on the X display named by DISPLAY: none
// when a client can connect, else why not, for the owner to read.
std::optional<std::string> displayUnavailableReason();

}  // namespace velto
