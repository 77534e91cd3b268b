#pragma once

namespace velto {

// A rectangle in a captured picture, in pixels, with its origin at the
// bottom left and y growing upwards: the coordinates the simulator screen
// geometry is worked out in. Captured rows run top-down, so whoever cuts
// pixels out of a picture turns y around first.
struct StreamRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double midX() const { return x + width / 2; }

    bool operator==(const StreamRect&) const = default;
};

}  // namespace velto
