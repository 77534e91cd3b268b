#include "MacAmbervaleKit/media/StreamPerfTier.hpp"

#include <cstddef>
#include <iterator>

namespace velto::StreamPerfTiers {

namespace {

struct Parameters {
    const char* name;
    double jpegQuality;
    std::int64_t maxEdge;
    std::int32_t frameRate;
};

// In the order of the enumeration's raw values.
constexpr Parameters kParameters[] = {{"quality", 0.52, 1400, 30},
                                     {"balanced", 0.38, 1080, 24},
                                     {"performance", 0.26, 800, 20}};

const Parameters& parametersOf(StreamPerfTier tier) {
    auto index = static_cast<std::size_t>(tier);
    return kParameters[index < std::size(kParameters) ? index : std::size(kParameters) - 1];
}

}  // namespace

double jpegQuality(StreamPerfTier tier) { return parametersOf(tier).jpegQuality; }

std::int64_t maxEdge(StreamPerfTier tier) { return parametersOf(tier).maxEdge; }

std::int32_t frameRate(StreamPerfTier tier) { return parametersOf(tier).frameRate; }

const char* name(StreamPerfTier tier) { return parametersOf(tier).name; }

double upgradeFloor(StreamPerfTier tier) { return static_cast<double>(frameRate(tier)) * 0.7; }

StreamPerfTier lower(StreamPerfTier tier) {
    return tier == StreamPerfTier::quality ? StreamPerfTier::balanced : StreamPerfTier::performance;
}

StreamPerfTier higher(StreamPerfTier tier) {
    return tier == StreamPerfTier::performance ? StreamPerfTier::balanced : StreamPerfTier::quality;
}

}  // namespace velto::StreamPerfTiers
