#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto {

// A few worker threads shared by every party of the host (the owner, each
// teammate, each remote address, the host itself). Each party's jobs wait in
// a queue of their own, and a free worker takes the next job of the next
// party in turn, so a party that queues many jobs delays another's by at
// most one job per worker. No party runs more than all workers but one at
// once: however slow one party's jobs are, another's find a worker.
class FairWorkerPool {
public:
    explicit FairWorkerPool(std::size_t threads);
    ~FairWorkerPool();
    FairWorkerPool(const FairWorkerPool&) = delete;
    FairWorkerPool& operator=(const FairWorkerPool&) = delete;

    // Queues a job for the party; it runs on one of the workers. An
    // exception that leaves the job ends the process, as on any thread.
    void submit(const std::string& party, std::function<void()> job);

    // How many jobs of one party may run at once.
    std::size_t perPartyLimit() const { return perPartyLimit_; }

private:
    struct PartyQueue {
        std::deque<std::function<void()>> waiting;
        std::size_t running = 0;
    };

    void work();
    // The next job a worker may take, its party's count raised; empty when
    // none may run now. Called with the lock held.
    std::function<void()> takeNext(std::string& party);

    std::mutex lock_;
    std::condition_variable ready_;
    std::map<std::string, PartyQueue> parties_;
    // Parties with waiting jobs, the next to be served first.
    std::deque<std::string> turn_;
    std::size_t perPartyLimit_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velto
