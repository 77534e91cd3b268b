#pragma once

#include <cstdint>
#include <string>

namespace velto {

// Whether a capture failure is a refusal of the screen-recording right
// rather than any other failure: a capture or privacy domain with one of the
// refusal codes, or a description that says the right is missing.
bool isScreenRecordingPermissionError(const std::string& domain, std::int64_t code, const std::string& description);

}  // namespace velto
