#include "MacAmbervaleKit/media/StreamPerfTier.hpp"

namespace velto::StreamPerfTiers {

double jpegQuality(StreamPerfTier tier) {
    switch (tier) {
        case StreamPerfTier::quality: return 0.52;
        case StreamPerfTier::balanced: return 0.38;
        case StreamPerfTier::performance: return 0.26;
    }
    return 0.26;
}

std::int64_t maxEdge(StreamPerfTier tier) {
    switch (tier) {
        case StreamPerfTier::quality: return 1400;
        case StreamPerfTier::balanced: return 1080;
        case StreamPerfTier::performance: return 800;
    }
    return 800;
}

std::int32_t frameRate(StreamPerfTier tier) {
    switch (tier) {
        case StreamPerfTier::quality: return 30;
        case StreamPerfTier::balanced: return 24;
        case StreamPerfTier::performance: return 20;
    }
    return 20;
}

}  // namespace velto::StreamPerfTiers
