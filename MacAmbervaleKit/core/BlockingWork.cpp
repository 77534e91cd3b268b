#include "MacAmbervaleKit/core/BlockingWork.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "MacAmbervaleKit/core/FairWorkerPool.hpp"

namespace velto {
namespace {

struct PendingResumes {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<const boost::asio::execution_context*, int> byContext;
};

// Never destroyed: a pool thread may still end a resume while the process
// runs its exit handlers, after any static made later than the pool is gone.
PendingResumes& pendingResumes() {
    static auto* pending = new PendingResumes;
    return *pending;
}

}  // namespace

FairWorkerPool& BlockingWork::pool() {
    // Four base threads: enough that one slow tool (a stop waits up to
    // seconds) does not hold up the next client's listing, few enough to stay
    // cheap. Beyond them a party holds at most one extra thread, so the bound
    // leaves one for every party that can ask at once.
    static FairWorkerPool workers(sharedWorkers, sharedWorkers + partiesAtOnce);
    return workers;
}

void BlockingWork::submit(const std::string& party, std::function<void()> job) {
    pool().submit(party, std::move(job));
}

void BlockingWork::startAlone(std::function<void()> job) { std::thread(std::move(job)).detach(); }

void BlockingWork::waitForResumesOn(const boost::asio::execution_context& context) {
    auto& pending = pendingResumes();
    std::unique_lock lock(pending.mutex);
    pending.changed.wait(lock, [&] { return !pending.byContext.contains(&context); });
}

BlockingWork::PendingResume::PendingResume(const boost::asio::execution_context* context) : context_(context) {
    auto& pending = pendingResumes();
    std::lock_guard lock(pending.mutex);
    ++pending.byContext[context_];
}

BlockingWork::PendingResume::~PendingResume() {
    if (!context_) return;
    auto& pending = pendingResumes();
    {
        std::lock_guard lock(pending.mutex);
        const auto entry = pending.byContext.find(context_);
        if (--entry->second == 0) pending.byContext.erase(entry);
    }
    pending.changed.notify_all();
}

}  // namespace velto
