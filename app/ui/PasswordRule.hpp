#pragma once

#include <string>

namespace velto {

// The cloud's password rule, checked before anything is sent: at least 10
// user-perceived characters, a letter (or combining mark) of any script and a
// decimal digit of any script. The text is taken exactly as typed.
bool passwordMeetsRule(const std::string& password);

}  // namespace velto
