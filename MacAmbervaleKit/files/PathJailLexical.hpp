#pragma once

#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The jail's cleaning of a path's text, which needs neither the disk nor the
// roots: the roots record cleans its folders with it, and the jail builds
// its link resolution on it.
namespace PathJail {

// The components of a path text, empty ones dropped ("." and ".." kept).
std::deque<std::string> pathComponentsOf(std::string_view text);

// "/" followed by the components joined with "/"; "/" for none.
std::string joined(const std::vector<std::string>& components);

// Lexical cleaning of an absolute path, without looking at the disk.
std::filesystem::path standardize(const std::filesystem::path& path);

}  // namespace PathJail
}  // namespace velto
