#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velto::test {

// A fresh folder outside /tmp (normally in the build tree), removed with its contents afterwards.
// Jail tests need one outside the system's /tmp: there, every host path
// would begin with "/tmp" and count as a temporary path.
class ScratchDir {
public:
    ScratchDir() {
        std::filesystem::path parent = scratchParent();
        std::filesystem::create_directories(parent);
        std::string pattern = (parent / "jail-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    // The build tree, unless the checkout itself lies under /tmp; then
    // /var/tmp, which is never taken for a temporary path.
    static std::filesystem::path scratchParent() {
        std::filesystem::path build = std::filesystem::weakly_canonical(VELTO_BINARY_DIR);
        const std::string& text = build.native();
        if (text == "/tmp" || text.starts_with("/tmp/")) return "/var/tmp/velto-test-scratch";
        return build / "test-scratch";
    }

    std::filesystem::path path_;
};

}  // namespace velto::test
