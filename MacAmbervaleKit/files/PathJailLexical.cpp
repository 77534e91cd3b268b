#include "MacAmbervaleKit/files/PathJailLexical.hpp"

namespace velto::PathJail {

std::deque<std::string> pathComponentsOf(std::string_view text) {
    std::deque<std::string> components;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) components.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

std::string joined(const std::vector<std::string>& components) {
    if (components.empty()) return "/";
    std::string text;
    for (const auto& component : components) text += "/" + component;
    return text;
}

std::filesystem::path standardize(const std::filesystem::path& path) {
    const std::string& text = path.native();
    bool absolute = text.starts_with("/");
    std::vector<std::string> kept;
    for (auto& component : pathComponentsOf(text)) {
        if (component == ".") continue;
        if (component == ".." && !kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (component == ".." && absolute) {
            continue;  // above "/" is still "/"
        } else {
            kept.push_back(std::move(component));
        }
    }
    if (absolute) return joined(kept);
    std::string relative;
    for (const auto& component : kept) relative += (relative.empty() ? "" : "/") + component;
    return relative;
}

}  // namespace velto::PathJail
