#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto {

// Worker threads shared by every party of the host (the owner, each
// teammate, each remote address, the host itself).
//
// Each party's jobs wait in a queue of their own. A few base workers take
// the next job of the next party in turn, so a party that queues many jobs
// delays another's by at most one job per worker, and no party runs more
// than all base workers but one at once.
//
// What holds: a party with nothing running gets a thread as soon as it
// queues a job, however many other parties hold slow jobs. When no base
// worker is free, the pool starts an extra thread for that job. An extra
// thread only ever takes the job of a party with nothing running, so each
// party holds at most one extra thread at a time, and an extra thread ends
// as soon as it finds no such job. All threads together stay within the
// thread bound: a party that would need a thread beyond it waits for the
// next free one, and the pool logs once per such wait that it does.
class FairWorkerPool {
public:
    // Writes one line of the host log.
    using Log = std::function<void(const std::string& line)>;

    // `threads` base workers; at most `threadBound` threads in all (never
    // fewer than the base ones). Without a log the lines go to the host log.
    FairWorkerPool(std::size_t threads, std::size_t threadBound, Log log = {});
    // Base workers only: a party waits while all of them are busy.
    explicit FairWorkerPool(std::size_t threads) : FairWorkerPool(threads, threads) {}
    ~FairWorkerPool();
    FairWorkerPool(const FairWorkerPool&) = delete;
    FairWorkerPool& operator=(const FairWorkerPool&) = delete;

    // Queues a job for the party; it runs on one of the workers. An
    // exception that leaves the job ends the process, as on any thread.
    void submit(const std::string& party, std::function<void()> job);

    // How many jobs of one party the base workers run at once.
    std::size_t perPartyLimit() const { return perPartyLimit_; }
    std::size_t threadBound() const { return threadBound_; }

    // How many threads the pool has now, base and extra.
    std::size_t threadCount();
    // Waits until the pool has at most `count` threads; answers whether it
    // came to that within `bound`. Extra threads end on their own once no
    // party with nothing running waits, so this is how one sees them gone.
    bool waitForThreadsAtMost(std::size_t count, std::chrono::milliseconds bound);

private:
    struct PartyQueue {
        std::deque<std::function<void()>> waiting;
        std::size_t running = 0;
        // Whether this wait at the thread bound was logged already.
        bool waitLogged = false;
    };
    struct Worker {
        bool extra = false;
        bool ended = false;
        std::string party;
        std::function<void()> job;
        std::condition_variable assigned;
        std::thread thread;
    };

    void work(Worker& self);
    // The next job of the next party in turn that runs fewer than `limit`
    // jobs, its party's count raised; empty when there is none. Called with
    // the lock held, as are the functions below.
    std::function<void()> takeNext(std::string& party, std::size_t limit);
    void finish(const std::string& party);
    // Hands waiting jobs to free base workers, then to new extra threads for
    // parties with nothing running; answers the lines to log (after the
    // lock is let go) for parties that wait at the thread bound.
    std::vector<std::string> schedule();
    // Starts an extra thread that runs `job` first; when none can be
    // started, `job` is left as it was and the error thrown.
    void startExtra(const std::string& party, std::function<void()>& job);
    // Extra threads that ended, to be joined without the lock.
    std::list<Worker> takeEnded();
    void writeLog(const std::vector<std::string>& lines) const;

    std::mutex lock_;
    std::condition_variable threadsChanged_;
    std::map<std::string, PartyQueue> parties_;
    // Parties with waiting jobs, the next to be served first.
    std::deque<std::string> turn_;
    const std::size_t perPartyLimit_;
    const std::size_t threadBound_;
    const Log log_;
    bool stopping_ = false;
    // Every thread's worker, base ones first; a node stays where it is
    // while its thread lives.
    std::list<Worker> workers_;
    std::vector<Worker*> idle_;
    std::size_t live_ = 0;
};

}  // namespace velto
