#include "protocol/cloud/PreferredLanguage.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace velto::PreferredLanguage {
namespace {

// "pt_BR.UTF-8@euro" -> "pt-BR"; C and POSIX (with any codeset) -> none.
std::optional<std::string> tagOf(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::string_view firstListEntry(std::string_view list) {
    while (!list.empty() && list.front() == ':') list.remove_prefix(1);
    return list.substr(0, list.find(':'));
}

}  // namespace

std::optional<std::string> first(const EnvironmentLookup& environment) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = environment(name);
        if (!value) continue;
        const std::string_view entry = std::string_view(name) == "LANGUAGE" ? firstListEntry(*value) : *value;
        if (entry.empty()) continue;
        return tagOf(entry);
    }
    return std::nullopt;
}

std::optional<std::string> first() {
    return first([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace velto::PreferredLanguage
