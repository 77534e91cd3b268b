#include "MacAmbervaleKit/media/PointerClickState.hpp"

#include <algorithm>
#include <cmath>

#include "platform/IX11EventPoster.hpp"

namespace velto {
namespace {

// Clicks this close (in desktop points) count as on one spot.
constexpr double kSameSpot = 6;

}  // namespace

void PointerClickState::click(Point point, Clock::TimePoint now) {
    const bool sameSpot = std::abs(point.first - lastClickPoint_.first) < kSameSpot &&
                          std::abs(point.second - lastClickPoint_.second) < kSameSpot;
    if (sameSpot && now - lastClickAt_ <= IX11EventPoster::kDoubleClickInterval) {
        clickState_ = std::min<std::int64_t>(clickState_ + 1, 3);
    } else {
        clickState_ = 1;
    }
    lastClickAt_ = now;
    lastClickPoint_ = point;
}

PointerClickState::Point PointerClickState::moveTo(Point point) {
    const Point moved{point.first - lastMousePoint_.first, point.second - lastMousePoint_.second};
    lastMousePoint_ = point;
    return moved;
}

}  // namespace velto
