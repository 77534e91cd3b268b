#pragma once

#include <string>
#include <variant>

namespace velto {

// The outcome of one check whether the screen can be captured.
struct ScreenProbeUnknown {  // failed for a reason that is not a refusal
    std::string description;
    bool operator==(const ScreenProbeUnknown&) const = default;
};
struct ScreenProbeOK {  // capture works
    bool operator==(const ScreenProbeOK&) const = default;
};
struct ScreenProbeDenied {  // refused, and the desktop does not grant it
    bool operator==(const ScreenProbeDenied&) const = default;
};
struct ScreenProbeDeniedStale {  // refused although the desktop reports it granted
    bool operator==(const ScreenProbeDeniedStale&) const = default;
};

using ScreenProbeResult = std::variant<ScreenProbeUnknown, ScreenProbeOK, ScreenProbeDenied, ScreenProbeDeniedStale>;

}  // namespace velto
