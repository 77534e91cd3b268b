#pragma once

#include <string>

namespace velto {

// The vendor's web pages. The web origin is a build setting (an https origin
// without a trailing "/"); release downloads given as a path resolve on it too.
namespace VeltoLegal {

const std::string& webOrigin();
// webOrigin() + "/privacy"
const std::string& privacyURLText();

}  // namespace VeltoLegal
}  // namespace velto
