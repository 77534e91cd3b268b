#pragma once

#include <optional>
#include <string>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// The application's own bundle information: its identifier and the keys of
// its information dictionary ("CFBundleShortVersionString", "CFBundleVersion",
// "CFBundleName", "CFBundleDisplayName", ...). A value there may be missing or
// of any JSON type; readers fall back when it is not text.
struct AmbervaleBundleInfo {
    std::optional<std::string> bundleIdentifier;
    Json infoDictionary = Json::object();

    // A text value of the dictionary, or nothing when missing or not text.
    std::optional<std::string> text(const std::string& key) const;

    // This build's information, generated at configure time.
    static const AmbervaleBundleInfo& main();
};

}  // namespace velto
