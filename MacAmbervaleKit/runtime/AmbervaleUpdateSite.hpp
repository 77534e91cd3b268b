#pragma once

#include <optional>
#include <string>

namespace velto {

// The vendor's web presence as the update messages name it, set when the
// host is configured (VELTO_SITE_NAME, VELTO_DOWNLOAD_PAGE).
namespace AmbervaleUpdateSite {

// The web site's name in "No hosted release on … yet.".
std::string name();
// The host's download page, opened when no release is offered.
std::string downloadPage();
// The vendor's changelog page, linked from the window's Settings tab.
std::string changelogPage();
// The address handed to the browser: text as an https URL, or an http URL
// on this machine; none for anything else, which must not reach a browser
// (a file, a custom scheme, plain http to another host).
std::optional<std::string> browsableAddress(const std::string& text);

}  // namespace AmbervaleUpdateSite
}  // namespace velto
