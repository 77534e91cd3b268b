#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velto::test {

// A fresh folder in the build tree, removed with its contents afterwards.
// Jail tests need one outside the system's /tmp: there, every host path
// would begin with "/tmp" and count as a temporary path.
class ScratchDir {
public:
    ScratchDir() {
        std::filesystem::path parent = std::filesystem::path(VELTO_BINARY_DIR) / "test-scratch";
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
    std::filesystem::path path_;
};

}  // namespace velto::test
