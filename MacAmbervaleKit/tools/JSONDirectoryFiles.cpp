#include "MacAmbervaleKit/tools/JSONDirectoryFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/UniqueFd.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryHandle.hpp"

namespace velto::JSONDirectoryFiles {
namespace {

std::size_t coreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// Its own workers rather than the shared blocking-work pool: a scan that runs
// on that pool and waited for helpers queued behind it could wait forever.
boost::asio::thread_pool& scanPool() {
    static boost::asio::thread_pool pool(coreCount());
    return pool;
}

struct ParallelLoop {
    ParallelLoop(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t grain,
                 std::size_t helpers)
        : count(count), body(body), grain(grain), helpersLeft(helpers) {}

    void work() {
        for (std::size_t first = next.fetch_add(grain); first < count; first = next.fetch_add(grain)) {
            const std::size_t end = std::min(count, first + grain);
            for (std::size_t i = first; i < end; ++i) body(i);
        }
    }
    void helperDone() {
        std::lock_guard lock(mutex);
        if (--helpersLeft == 0) allDone.notify_all();
    }
    void waitForHelpers() {
        std::unique_lock lock(mutex);
        allDone.wait(lock, [&] { return helpersLeft == 0; });
    }

    const std::size_t count;
    const std::function<void(std::size_t)>& body;
    const std::size_t grain;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable allDone;
    std::size_t helpersLeft;
};

}  // namespace

FileTime fileTime(const timespec& time) {
    return FileTime{static_cast<std::int64_t>(time.tv_sec), static_cast<std::int64_t>(time.tv_nsec)};
}

std::optional<std::vector<std::string>> listJSONFileNames(const std::filesystem::path& folder) {
    auto handle = JSONDirectoryHandle::open(folder);
    if (!handle) return std::nullopt;
    return handle->listJSONFileNames();
}

std::optional<FileTime> directoryModificationDate(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;
    return fileTime(info.st_mtim);
}

std::optional<Document> readDocument(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    Document document{fileTime(info.st_mtim), {}, FileIdentity{info.st_dev, info.st_ino}};
    document.bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), 1 << 20));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return document;
        document.bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

namespace {

std::optional<FileIdentity> identityAt(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino};
}

// rename without replacing what is at `to`; EEXIST when something is.
int renameNoReplace(int folder, const std::string& from, const std::string& to) {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second link cannot replace anything either.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

}  // namespace

SetAside setAside(const std::filesystem::path& folder, const std::string& name, const FileIdentity& seen,
                  const std::string& stamp) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {SetAside::Outcome::failed, {}, errno};
    if (identityAt(dir.get(), name) != seen) return {SetAside::Outcome::replaced, {}, 0};
    const std::string base = name + ".corrupt-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        const int error = renameNoReplace(dir.get(), name, target);
        if (error == EEXIST) continue;
        if (error != 0) return {SetAside::Outcome::failed, target, error};
        // A writer that replaced the document between the look above and the
        // rename would have had its good file moved: it goes back.
        if (identityAt(dir.get(), target) != seen && renameNoReplace(dir.get(), target, name) == 0) {
            return {SetAside::Outcome::replaced, {}, 0};
        }
        return {SetAside::Outcome::kept, target, 0};
    }
    return {SetAside::Outcome::failed, base, EEXIST};
}

void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t grain) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t runs = (count + grain - 1) / grain;
    const std::size_t helpers = runs < 2 ? 0 : std::min(runs - 1, coreCount());
    if (helpers == 0) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    auto loop = std::make_shared<ParallelLoop>(count, body, grain, helpers);
    for (std::size_t h = 0; h < helpers; ++h) {
        boost::asio::post(scanPool(), [loop] {
            loop->work();
            loop->helperDone();
        });
    }
    loop->work();
    loop->waitForHelpers();
}

}  // namespace velto::JSONDirectoryFiles
