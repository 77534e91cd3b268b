#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velto::test {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// This process's open descriptors by number and what they refer to
// ("socket:[1234]"), so a number freed and taken again by another open
// counts as new.
using DescriptorSet = std::set<std::pair<int, std::string>>;
DescriptorSet openDescriptors();

// A descriptor that is open now and was not in an earlier snapshot.
struct OpenedDescriptor {
    int fd;
    std::string target;
    bool closeOnExec;
};
// Descriptors of another thread that were closed again before they could be
// looked at are left out.
std::vector<OpenedDescriptor> descriptorsOpenedSince(const DescriptorSet& before);

}  // namespace velto::test
