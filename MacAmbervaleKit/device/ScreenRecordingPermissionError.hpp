#pragma once

#include <cstdint>
#include <string>

namespace velto {

// Whether a capture failure is a refusal of the screen-recording right rather
// than any other failure. The capture layers report the refusal in several
// ways: a capture or privacy domain with one of the refusal codes, or only in
// the wording of the description or the failure reason (English or
// Portuguese), so both the codes and the texts are read. failureReason is
// empty when the failure carries none.
bool isScreenRecordingPermissionError(const std::string& domain, std::int64_t code, const std::string& description,
                                      const std::string& failureReason);

}  // namespace velto
