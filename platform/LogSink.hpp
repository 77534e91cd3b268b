#pragma once

#include <functional>
#include <string>

namespace velto {

// Where a platform layer reports what the owner should be able to read in
// the host's log (a fallback taken, a file it could not read). The platform
// library sits below the logger, so the logger is handed in as this sink.
// Arguments: the message, then the category word.
using LogSink = std::function<void(std::string message, std::string category)>;

}  // namespace velto
