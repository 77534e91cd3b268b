#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "MacAmbervaleKit/media/StreamPerfTier.hpp"
#include "MacAmbervaleKit/media/StreamRect.hpp"

namespace velto {

// The size rules of a stream: how large capture and encoding make a frame,
// and where a simulator's screen sits inside its captured window. Capture,
// encoding and the mapping of viewer input share these, so a point a viewer
// touches lands where the pixels came from.
namespace SimulatorStreamGeometry {

struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct GuestSize {
    double width = 0;
    double height = 0;
    bool operator==(const GuestSize&) const = default;
};

// The larger side of a simulator's screen, fraction dropped; absent for a
// window or display target and while either side is unknown (not above 1).
std::optional<std::int64_t> guestLongEdge(std::string_view targetKind, double guestWidthPx, double guestHeightPx);

// The long-edge limit in force: the tier's, except that the quality tier
// lets a simulator keep its own screen's long edge when that is larger.
std::int64_t effectiveMaxEdge(StreamPerfTier tier, std::optional<std::int64_t> guestLongEdge);

// Capture size in pixels for content of width x height points at the given
// point-to-pixel scale, shrunk uniformly to maxEdge on the long side.
PixelSize scaledCaptureSize(std::int64_t maxEdge, double width, double height, double scale);

// The guest screen size turned to the window's orientation: a portrait
// device in a clearly landscape frame (or the reverse) swaps its sides;
// within 8 % of square nothing turns.
GuestSize orientedGuestSize(const StreamRect& frame, double guestWidth, double guestHeight);

// Where the device screen lies inside a captured Simulator window of the
// given frame: the title strip, side, bottom and top insets of the chrome
// are removed, then the guest's aspect is fitted into what is left.
StreamRect simulatorScreenRect(const StreamRect& frame, double guestWidth, double guestHeight);

}  // namespace SimulatorStreamGeometry

}  // namespace velto
