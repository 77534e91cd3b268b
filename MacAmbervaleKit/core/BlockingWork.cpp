#include "MacAmbervaleKit/core/BlockingWork.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "MacAmbervaleKit/core/FairWorkerPool.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"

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

// Never destroyed, for the same reason as the pending resumes.
struct JobsCount {
    std::mutex mutex;
    std::condition_variable changed;
    BlockingWork::JobsUnderWay byLabel;
};

JobsCount& jobsCount() {
    static auto* count = new JobsCount;
    return *count;
}

// One job's place in the count, from its hand-over to its end.
class CountedJob {
public:
    explicit CountedJob(std::string label) : label_(std::move(label)) {
        auto& count = jobsCount();
        std::lock_guard lock(count.mutex);
        ++count.byLabel[label_];
    }
    ~CountedJob() {
        auto& count = jobsCount();
        {
            std::lock_guard lock(count.mutex);
            const auto entry = count.byLabel.find(label_);
            if (--entry->second == 0) count.byLabel.erase(entry);
        }
        count.changed.notify_all();
    }
    CountedJob(const CountedJob&) = delete;
    CountedJob& operator=(const CountedJob&) = delete;

private:
    const std::string label_;
};

}  // namespace

std::function<void()> BlockingWork::counted(std::string label, std::function<void()> job) {
    // Shared: the pool's queue copies jobs, and the count is one per job.
    auto place = std::make_shared<CountedJob>(std::move(label));
    return [place = std::move(place), job = std::move(job)]() mutable {
        job();
        // What the job holds (the resume it handed back among it) goes
        // first, so a job no longer counted holds nothing.
        job = nullptr;
        place.reset();
    };
}

BlockingWork::JobsUnderWay BlockingWork::jobsLeftAfter(std::chrono::milliseconds bound) {
    auto& count = jobsCount();
    std::unique_lock lock(count.mutex);
    count.changed.wait_for(lock, bound, [&] { return count.byLabel.empty(); });
    return count.byLabel;
}

FairWorkerPool& BlockingWork::pool() {
    // Four base threads: enough that one slow tool (a stop waits up to
    // seconds) does not hold up the next client's listing, few enough to stay
    // cheap. Beyond them a party holds at most one extra thread, so the bound
    // leaves one for every party that can ask at once.
    static FairWorkerPool workers(sharedWorkers, sharedWorkers + partiesAtOnce);
    return workers;
}

void BlockingWork::submit(const std::string& party, std::function<void()> job) {
    pool().submit(party, counted("party " + LogLineText::clientText(party), std::move(job)));
}

void BlockingWork::startAlone(std::function<void()> job) {
    std::thread(counted(std::string(ownThreadJob), std::move(job))).detach();
}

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
