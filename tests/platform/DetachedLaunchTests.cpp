#include "platform/DetachedLaunch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

namespace velto {
namespace {

// Anonymous memory of the test's own, in small pages, so that each page is
// one fault.
class TouchedMemory {
public:
    explicit TouchedMemory(std::size_t pages)
        : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))), bytes_(pages * page_) {
        void* base = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = base == MAP_FAILED ? nullptr : static_cast<char*>(base);
        if (base_ != nullptr) ::madvise(base_, bytes_, MADV_NOHUGEPAGE);
    }
    ~TouchedMemory() {
        if (base_ != nullptr) ::munmap(base_, bytes_);
    }
    TouchedMemory(const TouchedMemory&) = delete;
    TouchedMemory& operator=(const TouchedMemory&) = delete;

    bool mapped() const { return base_ != nullptr; }

    // The page faults this thread took to write once to every page.
    long faultsToWriteEachPage() {
        rusage before{}, after{};
        ::getrusage(RUSAGE_THREAD, &before);
        for (std::size_t at = 0; at < bytes_; at += page_) base_[at] = static_cast<char>(base_[at] + 1);
        ::getrusage(RUSAGE_THREAD, &after);
        return after.ru_minflt - before.ru_minflt;
    }

private:
    std::size_t page_;
    std::size_t bytes_;
    char* base_ = nullptr;
};

// A fork, even of a child that ends at once, marks every page of the host
// copy-on-write, and the host's next write to each page faults: a cost that
// grows with the host's memory. A start shares the host's memory instead,
// so the host writes on without a fault.
TEST(DetachedLaunchTests, AStartLeavesTheHostsMemoryAsItWas) {
    constexpr std::size_t kPages = 4096;
    TouchedMemory memory(kPages);
    ASSERT_TRUE(memory.mapped());
    ASSERT_GE(memory.faultsToWriteEachPage(), static_cast<long>(kPages) / 2) << "the first writes should fault";
    ASSERT_LT(memory.faultsToWriteEachPage(), static_cast<long>(kPages) / 8) << "written pages should not fault";

    const LaunchedProcess launched = DetachedLaunch::start({"/bin/true"});
    ASSERT_GE(launched.pidfd(), 0);
    pollfd ended{launched.pidfd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 60'000), 1);

    EXPECT_LT(memory.faultsToWriteEachPage(), static_cast<long>(kPages) / 8)
        << "the start made the host's pages copy-on-write, as a fork does";
}

}  // namespace
}  // namespace velto
