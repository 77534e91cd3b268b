#include "MacAmbervaleKit/device/AmbervaleShotDeviceResolver.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "protocol/wire/UnicodeText.hpp"

namespace velto::AmbervaleShotDeviceResolver {
namespace {

std::optional<std::string> present(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = UnicodeText::trimmed(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

bool isBooted(const AmbervaleSimulatorInfo& device) {
    return UnicodeText::sameIgnoringCase(UnicodeText::trimmed(device.state), "Booted");
}

// Newest runtime first (a missing position counts as 0), then the name in
// lower case, the name as listed and the udid, so the choice never depends on
// the tool's listing order.
bool bootedOrder(const AmbervaleSimulatorInfo& a, const AmbervaleSimulatorInfo& b) {
    const auto va = runtimeVersion(a.runtime);
    const auto vb = runtimeVersion(b.runtime);
    for (std::size_t i = 0; i < std::max(va.size(), vb.size()); ++i) {
        const std::uint64_t x = i < va.size() ? va[i] : 0;
        const std::uint64_t y = i < vb.size() ? vb[i] : 0;
        if (x != y) return x > y;
    }
    const std::string la = UnicodeText::lowercased(a.name);
    const std::string lb = UnicodeText::lowercased(b.name);
    if (la != lb) return la < lb;
    if (a.name != b.name) return a.name < b.name;
    return a.udid < b.udid;
}

Choice fromDevice(const AmbervaleSimulatorInfo& device, Source source, std::int64_t bootedCount) {
    return Choice{device.udid, source, device.name, device.runtime, bootedCount};
}

}  // namespace

std::string_view rawValue(Source source) {
    switch (source) {
    case Source::requestedQuery: return "query-udid";
    case Source::engineTarget: return "engine-target";
    case Source::bootedFallback: return "booted-fallback";
    }
    return "";
}

std::optional<Source> sourceFromRawValue(std::string_view raw) {
    for (Source source : {Source::requestedQuery, Source::engineTarget, Source::bootedFallback}) {
        if (rawValue(source) == raw) return source;
    }
    return std::nullopt;
}

std::string Choice::logText() const {
    std::string text = "shot udid=" + udid + " source=" + std::string(rawValue(source));
    if (name) text += " name=\"" + *name + "\"";
    if (runtime) text += " runtime=" + *runtime;
    if (source != Source::engineTarget) text += " booted=" + std::to_string(bootedCount);
    return text;
}

Failure::Failure(Kind kind, std::string udid, std::string state)
    : std::runtime_error(kind == Kind::requestedUnknown     ? "requested simulator is not listed"
                         : kind == Kind::requestedNotBooted ? "requested simulator is not booted"
                                                            : "no booted simulator"),
      kind_(kind),
      udid_(std::move(udid)),
      state_(std::move(state)) {}

std::vector<std::uint64_t> runtimeVersion(std::string_view runtime) {
    std::vector<std::uint64_t> numbers;
    std::size_t i = 0;
    while (i < runtime.size()) {
        if (runtime[i] < '0' || runtime[i] > '9') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < runtime.size() && runtime[end] >= '0' && runtime[end] <= '9') ++end;
        std::uint64_t value = 0;
        // A run too long for 64 bits does not read as a number and is dropped.
        const auto [ptr, error] = std::from_chars(runtime.data() + i, runtime.data() + end, value);
        if (error == std::errc() && ptr == runtime.data() + end) numbers.push_back(value);
        i = end;
    }
    return numbers;
}

Choice resolve(const std::optional<std::string>& requestedUDID, const std::optional<std::string>& streamTargetUDID,
               const std::vector<AmbervaleSimulatorInfo>& devices) {
    const auto requested = present(requestedUDID);
    const auto streamTarget = present(streamTargetUDID);
    std::vector<AmbervaleSimulatorInfo> booted;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(booted), isBooted);
    std::sort(booted.begin(), booted.end(), bootedOrder);
    const auto bootedCount = static_cast<std::int64_t>(booted.size());

    if (requested) {
        auto found = std::find_if(devices.begin(), devices.end(),
                                  [&](const auto& device) { return UnicodeText::sameIgnoringCase(device.udid, *requested); });
        if (found == devices.end()) throw Failure(Failure::Kind::requestedUnknown, *requested);
        if (!isBooted(*found)) throw Failure(Failure::Kind::requestedNotBooted, found->udid, found->state);
        return fromDevice(*found, Source::requestedQuery, bootedCount);
    }
    if (streamTarget) return Choice{*streamTarget, Source::engineTarget, std::nullopt, std::nullopt, 0};
    if (booted.empty()) throw Failure(Failure::Kind::noBootedDevice);
    return fromDevice(booted.front(), Source::bootedFallback, bootedCount);
}

}  // namespace velto::AmbervaleShotDeviceResolver
