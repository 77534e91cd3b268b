#include "MacAmbervaleKit/media/SimulatorWindowMatching.hpp"

#include <array>

#include "protocol/wire/UnicodeText.hpp"

namespace velto::SimulatorWindowMatching {
namespace {

constexpr std::string_view kSimulatorBundleID = "com.apple.iphonesimulator";
constexpr std::string_view kSimulatorAppName = "Simulator";
constexpr double kMinimumSimulatorSide = 200;
constexpr double kMinimumReboundSide = 80;
constexpr std::array<std::string_view, 4> kTitleSeparators = {" \xE2\x80\x94 ", " \xE2\x80\x93 ", " - ", " | "};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

double area(const ShareableWindow& window) { return window.width * window.height; }

bool isPortrait(const ShareableWindow& window) {
    return window.width > 0 && window.height > 0 && window.height > kPortraitRatio * window.width;
}

// The first of the largest, so equal areas keep desktop order.
std::optional<ShareableWindow> largestOf(const std::vector<ShareableWindow>& windows) {
    const ShareableWindow* best = nullptr;
    for (const ShareableWindow& window : windows) {
        if (!best || area(window) > area(*best)) best = &window;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<int> baseScore(std::string_view title, std::string_view name) {
    if (title == name) return 100;
    if (startsWith(title, name) || startsWith(name, title)) return 80;
    if (contains(title, name) || contains(name, title)) return 60;
    return std::nullopt;
}

// The device family bonus: a phone name never matches a tablet's window and
// the reverse; absent means the window is of the other family.
std::optional<int> familyBonus(std::string_view name, std::string_view title, const ShareableWindow& window) {
    const bool phoneName = contains(name, "iphone") || contains(name, "ipod");
    const bool tabletName = contains(name, "ipad");
    const bool looksLikePhone = isPhoneLikeWindow(window) || contains(title, "iphone");
    if (contains(title, "ipad")) {
        if (phoneName) return std::nullopt;
        if (tabletName) return looksLikePhone ? std::nullopt : std::optional<int>(15);
        return 0;
    }
    if (looksLikePhone) {
        if (tabletName) return std::nullopt;
        return phoneName ? 15 : 0;
    }
    const bool landscapeOrSquare = !(window.height > window.width);
    if (phoneName && landscapeOrSquare) return std::nullopt;
    if (tabletName && landscapeOrSquare) return 15;
    return 0;
}

bool isBootedDevice(const AmbervaleSimulatorInfo& device) { return UnicodeText::lowercased(device.state) == "booted"; }

}  // namespace

std::string normalizeWindowName(std::string_view text) {
    std::string lowered = UnicodeText::lowercased(text);
    replaceAll(lowered, "\xE2\x80\x94", " ");
    replaceAll(lowered, "\xE2\x80\x93", " ");
    return UnicodeText::trimmed(lowered);
}

bool isPhoneLikeWindow(const ShareableWindow& window) {
    const std::string title = UnicodeText::lowercased(window.title);
    if (contains(title, "iphone") || contains(title, "ipod")) return true;
    if (contains(title, "ipad")) return false;
    return isPortrait(window);
}

std::optional<int> scoreSimulatorWindow(std::string_view deviceName, const ShareableWindow& window) {
    const std::string name = normalizeWindowName(deviceName);
    const std::string title = normalizeWindowName(window.title);
    if (name.empty() || title.empty()) return std::nullopt;
    const auto base = baseScore(title, name);
    if (!base) return std::nullopt;
    const auto bonus = familyBonus(name, title, window);
    if (!bonus) return std::nullopt;
    return *base + *bonus;
}

std::optional<ShareableWindow> bestNamedSimulatorWindow(std::string_view deviceName,
                                                        const std::vector<ShareableWindow>& windows) {
    std::optional<ShareableWindow> best;
    int bestScore = 0;
    for (const ShareableWindow& window : windows) {
        const auto score = scoreSimulatorWindow(deviceName, window);
        if (score && (!best || *score > bestScore)) {
            best = window;
            bestScore = *score;
        }
    }
    return best;
}

std::vector<ShareableWindow> simulatorCandidates(const std::vector<ShareableWindow>& windows) {
    std::vector<ShareableWindow> candidates;
    for (const ShareableWindow& window : windows) {
        const bool simulatorApp = window.bundleID == kSimulatorBundleID || window.applicationName == kSimulatorAppName;
        if (simulatorApp && window.width >= kMinimumSimulatorSide && window.height >= kMinimumSimulatorSide) {
            candidates.push_back(window);
        }
    }
    return candidates;
}

std::optional<ShareableWindow> defaultSimulatorWindow(const std::vector<ShareableWindow>& windows) {
    for (const ShareableWindow& window : windows) {
        const std::string title = UnicodeText::lowercased(window.title);
        if (contains(title, "iphone") || contains(title, "ipod") || contains(title, "ipad") || isPortrait(window)) {
            return window;
        }
    }
    for (const ShareableWindow& window : windows) {
        if (!window.title.empty()) return window;
    }
    return largestOf(windows);
}

std::optional<ShareableWindow> windowForDevice(const std::string& udid,
                                               const std::vector<AmbervaleSimulatorInfo>& devices,
                                               const std::vector<ShareableWindow>& windows) {
    const std::string wanted = UnicodeText::lowercased(udid);
    for (const AmbervaleSimulatorInfo& device : devices) {
        if (!isBootedDevice(device) || UnicodeText::lowercased(device.udid) != wanted) continue;
        const std::string name = normalizeWindowName(device.name);
        if (name.empty()) return std::nullopt;
        for (const ShareableWindow& window : windows) {
            const std::string title = normalizeWindowName(window.title);
            if (!title.empty() && contains(title, name)) return window;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::string deviceNameFromWindowTitle(std::string_view title) {
    const std::string trimmed = UnicodeText::trimmed(title);
    std::string name = trimmed;
    for (std::string_view separator : kTitleSeparators) {
        if (const auto at = trimmed.find(separator); at != std::string::npos) {
            name = UnicodeText::trimmed(std::string_view(trimmed).substr(0, at));
            break;
        }
    }
    return name.empty() ? std::string(title) : name;
}

std::optional<std::string> udidForTitle(std::string_view title, const std::vector<AmbervaleSimulatorInfo>& devices) {
    const std::string shortName = normalizeWindowName(deviceNameFromWindowTitle(title));
    const std::string wholeTitle = normalizeWindowName(title);
    std::optional<std::string> best;
    int bestScore = 0;
    for (const AmbervaleSimulatorInfo& device : devices) {
        if (!isBootedDevice(device)) continue;
        const std::string name = normalizeWindowName(device.name);
        if (name.empty()) continue;
        int score = 0;
        if (name == shortName || name == wholeTitle) {
            score = 100;
        } else if (startsWith(name, shortName) || startsWith(shortName, name)) {
            score = 80;
        } else if (contains(wholeTitle, name) || contains(name, shortName)) {
            score = 60;
        } else {
            continue;
        }
        if (!best || score > bestScore) {
            best = device.udid;
            bestScore = score;
        }
    }
    return best;
}

std::optional<ShareableWindow> reboundWindow(const std::string& bundleID, const std::optional<std::string>& label,
                                             const std::vector<ShareableWindow>& windows) {
    if (bundleID.empty()) return std::nullopt;
    std::vector<ShareableWindow> candidates;
    for (const ShareableWindow& window : windows) {
        if (window.bundleID == bundleID && window.onScreen && window.width >= kMinimumReboundSide &&
            window.height >= kMinimumReboundSide) {
            candidates.push_back(window);
        }
    }
    for (const ShareableWindow& window : candidates) {
        const bool sameTitle = label ? window.title == *label : window.title.empty();
        if (sameTitle) return window;
    }
    return largestOf(candidates);
}

}  // namespace velto::SimulatorWindowMatching
