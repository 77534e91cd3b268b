#include "MacAmbervaleKit/media/StreamPerfTier.hpp"

#include <cstddef>
#include <iterator>

namespace velto::StreamPerfTiers {

namespace {

struct Parameters {
    double jpegQuality;
    std::int64_t maxEdge;
    std::int32_t frameRate;
};

// In the order of the enumeration's raw values.
constexpr Parameters kParameters[] = {{0.52, 1400, 30}, {0.38, 1080, 24}, {0.26, 800, 20}};

const Parameters& parametersOf(StreamPerfTier tier) {
    auto index = static_cast<std::size_t>(tier);
    return kParameters[index < std::size(kParameters) ? index : std::size(kParameters) - 1];
}

}  // namespace

double jpegQuality(StreamPerfTier tier) { return parametersOf(tier).jpegQuality; }

std::int64_t maxEdge(StreamPerfTier tier) { return parametersOf(tier).maxEdge; }

std::int32_t frameRate(StreamPerfTier tier) { return parametersOf(tier).frameRate; }

}  // namespace velto::StreamPerfTiers
