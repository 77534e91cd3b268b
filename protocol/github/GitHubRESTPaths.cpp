#include "protocol/github/GitHubREST.hpp"

#include <filesystem>
#include <system_error>

#include "protocol/wire/UnicodeText.hpp"

namespace velto::GitHubREST {

std::string normalizePath(std::string_view path) {
    std::string text = UnicodeText::trimmed(path);
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.empty()) return ".";
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::path(text);
    if (absolute.is_relative()) absolute = std::filesystem::current_path(ignored) / absolute;
    // Lexical only: "." and ".." are resolved without asking the disk.
    std::string standard = absolute.lexically_normal().string();
    while (standard.size() > 1 && standard.back() == '/') standard.pop_back();
    return standard;
}

bool isRootPath(std::string_view path, std::string_view root) {
    const std::string normalized = normalizePath(path);
    return normalized == normalizePath(root) || normalized == "." || normalized == "/" || normalized.empty();
}

bool isInsideRoot(std::string_view path, std::string_view root, const std::optional<std::string>& extraRoot) {
    const std::string normalized = normalizePath(path);
    const auto within = [&](std::string_view base) {
        const std::string top = normalizePath(base);
        return normalized == top || normalized.starts_with(top + "/");
    };
    if (within(root)) return true;
    return extraRoot && !UnicodeText::trimmed(*extraRoot).empty() && within(*extraRoot);
}

}  // namespace velto::GitHubREST
