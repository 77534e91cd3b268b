#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace velto::test {

// A fresh folder outside /tmp and /var/tmp (normally in the build tree),
// removed with its contents afterwards. Jail tests need one outside them:
// there, every host path would count as a temporary path.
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
    // The build tree, unless the checkout itself lies under /tmp or /var/tmp,
    // which the jails and the teammate sandbox take for temporary paths;
    // then a cache folder: root's in /var/cache (other users can pass
    // through it), anyone else's in their home.
    static std::filesystem::path scratchParent() {
        std::filesystem::path build = std::filesystem::weakly_canonical(VELTO_BINARY_DIR);
        if (!underTemporaryFolder(build.native())) return build / "test-scratch";
        if (::geteuid() == 0) return "/var/cache/velto-test-scratch";
        const char* home = ::getenv("HOME");
        return std::filesystem::path(home ? home : "/") / ".cache/velto-test-scratch";
    }

    static bool underTemporaryFolder(const std::string& path) {
        for (const std::string folder : {"/tmp", "/var/tmp"}) {
            if (path == folder || path.starts_with(folder + "/")) return true;
        }
        return false;
    }

    std::filesystem::path path_;
};

}  // namespace velto::test
