#include "MacAmbervaleKit/files/RootDirectory.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "MacAmbervaleKit/files/FileSystemError.hpp"

namespace velto {
namespace {

std::atomic<bool> kernelResolveEnabled{true};

std::vector<std::string> relativeComponentsOf(const std::filesystem::path& relative) {
    std::vector<std::string> components;
    for (const auto& part : relative) {
        const std::string& text = part.native();
        if (text.empty() || text == "." || text == "/") continue;
        // The jail hands out cleaned paths; a ".." here would be a fault upstream.
        if (text == "..") throw FileSystemError(EXDEV);
        components.push_back(text);
    }
    return components;
}

int openat2Beneath(int directory, const char* relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN means a rename elsewhere raced the lookup; a few retries settle it.
    int fd = -1;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fd = static_cast<int>(syscall(SYS_openat2, directory, relative, &how, sizeof how));
        if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
    }
    return fd;
}

int openatRetrying(int directory, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(directory, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

RootDirectory::RootDirectory(const std::filesystem::path& root)
    : root_(openatRetrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY, 0)) {
    if (!root_) throw FileSystemError(errno);
}

void RootDirectory::setKernelResolveEnabledForTesting(bool enabled) { kernelResolveEnabled = enabled; }

UniqueFd RootDirectory::open(const std::filesystem::path& relative, int flags, mode_t mode) const {
    auto components = relativeComponentsOf(relative);
    if (kernelResolveEnabled) {
        std::string text;
        for (const auto& component : components) text += (text.empty() ? "" : "/") + component;
        if (text.empty()) text = ".";
        int fd = openat2Beneath(root_.get(), text.c_str(), flags, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != ENOSYS) throw FileSystemError(errno);
        kernelResolveEnabled = false;  // an older kernel: walk from now on
    }
    return openByComponents(relative, flags, mode);
}

UniqueFd RootDirectory::openByComponents(const std::filesystem::path& relative, int flags, mode_t mode) const {
    auto components = relativeComponentsOf(relative);
    if (components.empty()) {
        int fd = openatRetrying(root_.get(), ".", flags, mode);
        if (fd < 0) throw FileSystemError(errno);
        return UniqueFd(fd);
    }
    UniqueFd current;
    int directory = root_.get();
    for (std::size_t index = 0; index + 1 < components.size(); ++index) {
        int next = openatRetrying(directory, components[index].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        if (next < 0) throw FileSystemError(errno);
        current.reset(next);
        directory = next;
    }
    int fd = openatRetrying(directory, components.back().c_str(), flags | O_NOFOLLOW, mode);
    if (fd < 0) throw FileSystemError(errno);
    return UniqueFd(fd);
}

std::pair<UniqueFd, std::string> RootDirectory::openParent(const std::filesystem::path& relative) const {
    auto components = relativeComponentsOf(relative);
    if (components.empty()) throw FileSystemError(EINVAL);
    std::string name = components.back();
    components.pop_back();
    std::filesystem::path parent;
    for (const auto& component : components) parent /= component;
    return {open(parent, O_PATH | O_DIRECTORY), name};
}

void RootDirectory::makeDirectories(const std::filesystem::path& relative, mode_t mode) const {
    UniqueFd current;
    int directory = root_.get();
    for (const auto& component : relativeComponentsOf(relative)) {
        if (mkdirat(directory, component.c_str(), mode) != 0 && errno != EEXIST) throw FileSystemError(errno);
        int next = openatRetrying(directory, component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        if (next < 0) throw FileSystemError(errno);
        current.reset(next);
        directory = next;
    }
}

}  // namespace velto
