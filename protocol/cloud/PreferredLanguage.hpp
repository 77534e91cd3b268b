#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velto {

// Reads one environment variable: none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The user's first preferred language as a language tag ("pt-BR"), taken
// from the locale variables in the order the C library weighs them:
// LANGUAGE (a ":" list), LC_ALL, LC_MESSAGES, LANG. The first one set to a
// non-empty text decides; its codeset and modifier are dropped and "_"
// becomes "-". The C and POSIX locales name no language.
namespace PreferredLanguage {

std::optional<std::string> first(const EnvironmentLookup& environment);

// The same from this process's environment.
std::optional<std::string> first();

}  // namespace PreferredLanguage
}  // namespace velto
