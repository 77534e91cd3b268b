#pragma once

#include <string>

namespace velto {

// printf-style "%.<digits>f" that always uses "." as the decimal point,
// whatever the process locale says.
std::string formatFixed(double value, int digits);

}  // namespace velto
