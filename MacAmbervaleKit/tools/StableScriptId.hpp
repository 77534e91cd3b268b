#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto {

// An id derived from the command itself, for callers that want one stable
// document per command instead of a new one per call: "c-" and the first 8
// bytes, in lower-case hex, of SHA-256 over the path ("~" expanded), each
// argument, a separator and the working directory, every part but the last
// ended by a 0 byte. Pure.
std::string stableScriptId(const std::string& path, const std::vector<std::string>& arguments,
                           const std::optional<std::string>& workingDirectory);

}  // namespace velto
