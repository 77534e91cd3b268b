#include "MacAmbervaleKit/media/StreamViewerHealth.hpp"

#include <cmath>

namespace velto {
namespace {

constexpr double kSlowShare = 0.6;
constexpr std::int64_t kSlowReportLimit = 2;

}  // namespace

void StreamViewerHealth::recordDelivered(Key viewer) { ++deliveredInWindow[viewer]; }

void StreamViewerHealth::recordReport(Key viewer, std::int64_t targetFPS, double reportedFPS) {
    if (std::isnan(reportedFPS) || reportedFPS < 0) return;
    const auto delivered = lastDelivered.find(viewer);
    if (delivered == lastDelivered.end() || delivered->second < targetFPS / 2) {
        slowReports.erase(viewer);
        return;
    }
    if (static_cast<double>(delivered->second) * kSlowShare > reportedFPS) {
        ++slowReports[viewer];
    } else {
        slowReports.erase(viewer);
    }
}

bool StreamViewerHealth::hasSlowViewer() const {
    for (const auto& [viewer, reports] : slowReports) {
        if (reports > kSlowReportLimit) return true;
    }
    return false;
}

void StreamViewerHealth::forget(Key viewer) {
    deliveredInWindow.erase(viewer);
    lastDelivered.erase(viewer);
    slowReports.erase(viewer);
}

}  // namespace velto
