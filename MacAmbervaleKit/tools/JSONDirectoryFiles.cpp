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

}  // namespace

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
