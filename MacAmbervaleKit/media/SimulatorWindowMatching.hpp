#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/media/ShareableContent.hpp"
#include "protocol/wire/AmbervaleSimulatorInfo.hpp"

namespace velto {

// How a capture finds a simulator's window among the desktop's windows and
// a device among the booted simulators by the window's title. Pure
// functions over the lists they are given, so every rule is tested alone.
namespace SimulatorWindowMatching {

// A window more than this many times as tall as it is wide shows a device
// upright.
inline constexpr double kPortraitRatio = 1.15;

// Lower-cased, em and en dashes as spaces, trimmed.
std::string normalizeWindowName(std::string_view text);

// A title that names a phone, or (naming no device) a clearly portrait frame.
bool isPhoneLikeWindow(const ShareableWindow& window);

// How well a window's title matches a device name (100 equal, 80 prefix, 60
// contained, +15 for a matching device family); absent when it does not match.
std::optional<int> scoreSimulatorWindow(std::string_view deviceName, const ShareableWindow& window);

// The best-scoring window for the name, the first of equal scores.
std::optional<ShareableWindow> bestNamedSimulatorWindow(std::string_view deviceName,
                                                        const std::vector<ShareableWindow>& windows);

// The simulator app's windows of at least 200 × 200, in desktop order.
std::vector<ShareableWindow> simulatorCandidates(const std::vector<ShareableWindow>& windows);

// Without a preferred device: a device-like window, else a titled one, else
// the largest.
std::optional<ShareableWindow> defaultSimulatorWindow(const std::vector<ShareableWindow>& windows);

// The window whose normalised title holds the booted device's name.
std::optional<ShareableWindow> windowForDevice(const std::string& udid,
                                               const std::vector<AmbervaleSimulatorInfo>& devices,
                                               const std::vector<ShareableWindow>& windows);

// The device name in a window title: the part before the first separator
// (" — ", " – ", " - ", " | ", tried in that order).
std::string deviceNameFromWindowTitle(std::string_view title);

// The UDID of the booted device the title names best.
std::optional<std::string> udidForTitle(std::string_view title, const std::vector<AmbervaleSimulatorInfo>& devices);

// Where a closed window's app shows now: among its on-screen windows of at
// least 80 × 80, the one titled like the old label, else the largest.
std::optional<ShareableWindow> reboundWindow(const std::string& bundleID, const std::optional<std::string>& label,
                                             const std::vector<ShareableWindow>& windows);

}  // namespace SimulatorWindowMatching

}  // namespace velto
