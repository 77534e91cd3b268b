#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/AmbervaleSimulatorInfo.hpp"

namespace velto {

// Which simulator a screenshot shows: the one the client asked for, else the
// one the live stream shows, else the booted one on the newest runtime. A
// pure function of its arguments.
namespace AmbervaleShotDeviceResolver {

enum class Source { requestedQuery, engineTarget, bootedFallback };

std::string_view rawValue(Source source);
std::optional<Source> sourceFromRawValue(std::string_view raw);

struct Choice {
    std::string udid;
    Source source = Source::requestedQuery;
    std::optional<std::string> name;     // absent for engineTarget
    std::optional<std::string> runtime;  // absent for engineTarget
    std::int64_t bootedCount = 0;        // 0 for engineTarget

    bool operator==(const Choice&) const = default;

    // "shot udid=… source=…", then name, runtime and booted count when known.
    std::string logText() const;
};

// Why no simulator could be chosen; the caller words it for its client.
class Failure : public std::runtime_error {
public:
    enum class Kind { requestedUnknown, requestedNotBooted, noBootedDevice };

    Failure(Kind kind, std::string udid = {}, std::string state = {});

    Kind kind() const { return kind_; }
    // The requested udid (requestedUnknown) or the listed one (requestedNotBooted).
    const std::string& udid() const { return udid_; }
    const std::string& state() const { return state_; }

    bool operator==(const Failure& other) const {
        return kind_ == other.kind_ && udid_ == other.udid_ && state_ == other.state_;
    }

private:
    Kind kind_;
    std::string udid_;
    std::string state_;
};

// Throws Failure when nothing can be chosen. The device list is not read when
// no udid is requested and a stream target is known.
Choice resolve(const std::optional<std::string>& requestedUDID, const std::optional<std::string>& streamTargetUDID,
               const std::vector<AmbervaleSimulatorInfo>& devices);

// The numbers of a runtime text, in order ("iOS-17-2" gives 17, 2).
std::vector<std::uint64_t> runtimeVersion(std::string_view runtime);

}  // namespace AmbervaleShotDeviceResolver
}  // namespace velto
