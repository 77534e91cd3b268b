#include "protocol/wire/AmbervaleBundleInfo.hpp"

namespace velto {

std::optional<std::string> AmbervaleBundleInfo::text(const std::string& key) const {
    if (!infoDictionary.is_object()) return std::nullopt;
    auto it = infoDictionary.find(key);
    if (it == infoDictionary.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace velto
