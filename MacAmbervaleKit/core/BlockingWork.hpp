#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace velto {

class FairWorkerPool;

// Runs a blocking function and resumes the awaiting coroutine on its own
// executor, so the main actor keeps serving other connections meanwhile.
// The function's exception is rethrown in the coroutine. The executor the
// coroutine runs on must outlive the work it awaits: whoever ends that
// executor's context early waits with waitForResumesOn first.
//
// Short work (a store read, a file tree walk, a desktop query) shares a few
// workers between parties, given the party it is done for: a party with
// nothing running gets a thread at once however slow the others' jobs are
// (FairWorkerPool says how). A wait on a program or on what another party
// holds takes a thread of its own (runAlone), so no one's short work queues
// behind it.
class BlockingWork {
public:
    // The party of work no client asked for: media, desktop queries and the
    // rest of the host's own work take their turn as one party.
    static constexpr std::string_view hostParty = "host";

    // The base workers every party takes turns on.
    static constexpr std::size_t sharedWorkers = 4;
    // The parties that can have work under way at once: one per agent-port
    // connection (a connection is one party, and answers one request at a
    // time; AmbervaleAgentServer bounds connections to 512) and the host.
    // A party whose connection ended while its job still runs holds its
    // thread beyond this count; only then may a party wait at the bound.
    static constexpr std::size_t partiesAtOnce = 512 + 1;

    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
        return run(std::string(hostParty), std::move(work));
    }

    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> run(std::string party, F work) {
        // Named, not temporaries in the co_await expression: g++ 12 may
        // destroy such temporaries twice.
        auto dispatch = [party = std::move(party)](std::function<void()> job) { submit(party, std::move(job)); };
        auto awaited = awaitOn(std::move(dispatch), std::move(work));
        co_return co_await std::move(awaited);
    }

    // For a wait whose length someone else decides (a program to its end, a
    // lock another holds): a thread that serves nothing else. A party's such
    // waits are as many as its requests under way, which its connection
    // slots bound.
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> runAlone(F work) {
        auto dispatch = [](std::function<void()> job) { startAlone(std::move(job)); };
        auto awaited = awaitOn(std::move(dispatch), std::move(work));
        co_return co_await std::move(awaited);
    }

    // The same on an executor of the caller's choosing, for work that must
    // run one job at a time on a thread of its own (the MCP proxy's).
    template <class Executor, class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> runOn(Executor workOn, F work) {
        auto dispatch = [workOn](std::function<void()> job) {
            boost::asio::post(workOn, counted(std::string(ownExecutorJob), std::move(job)));
        };
        auto awaited = awaitOn(std::move(dispatch), std::move(work));
        co_return co_await std::move(awaited);
    }

    // Work no one awaits, on the shared workers as the party's.
    template <class F>
    static void post(F work, std::string_view party = hostParty) {
        // Shared: the queue holds copyable jobs, and work may be move-only.
        auto shared = std::make_shared<F>(std::move(work));
        submit(std::string(party), [shared] { (*shared)(); });
    }

    // The process-wide workers.
    static FairWorkerPool& pool();

    // Blocks until no job awaited by a coroutine on that context is still
    // to hand its result back. A context destroyed sooner would have the
    // worker post into freed memory; one stopped but alive only keeps the
    // result queued.
    static void waitForResumesOn(const boost::asio::execution_context& context);

    // Jobs handed over and not yet run to their end (queued ones among
    // them), counted by what they were done for: "party <name>" for the
    // shared workers, ownThreadJob and ownExecutorJob for the others.
    using JobsUnderWay = std::map<std::string, std::size_t>;
    static constexpr std::string_view ownThreadJob = "a thread of its own";
    static constexpr std::string_view ownExecutorJob = "an executor of its own";

    // Waits until every job handed over has ended, at most `bound`; answers
    // the jobs still under way then (none when all ended). A stopping host
    // waits this long for blocked work, and no longer.
    static JobsUnderWay jobsLeftAfter(std::chrono::milliseconds bound);

private:
    // The job, counted under `label` from now until it has run and let go
    // of what it holds, or is dropped unrun.
    static std::function<void()> counted(std::string label, std::function<void()> job);

    static void submit(const std::string& party, std::function<void()> job);
    // Runs the job on a new detached thread; throws when none can be made.
    static void startAlone(std::function<void()> job);

    // Hands the work to `dispatch` as a job that posts the result (or the
    // exception) back to the awaiting coroutine's executor.
    template <class Dispatch, class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> awaitOn(Dispatch dispatch, F work) {
        using R = std::invoke_result_t<F&>;
        using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
        static_assert(std::is_default_constructible_v<Stored>, "the result stands empty beside an exception");
        // Shared, and every object below named rather than a temporary in
        // the co_await expression: g++ 12 may destroy such temporaries twice.
        auto job = std::make_shared<F>(std::move(work));
        auto resumeOn = co_await boost::asio::this_coro::executor;
        auto initiate = [job, resumeOn, dispatch](auto handler) mutable {
            using Handler = decltype(handler);
            // Shared so that the queued job is copyable; the handler is
            // called once, by whichever of the job or a failed dispatch
            // gets to it.
            struct Resume {
                Handler handler;
                PendingResume pending;
            };
            auto resume = std::make_shared<Resume>(Resume{std::move(handler), PendingResume(contextOf(resumeOn))});
            auto hand = [resumeOn](std::shared_ptr<Resume> resume, std::exception_ptr error, Stored result) {
                boost::asio::post(resumeOn, [handler = std::move(resume->handler), error,
                                             result = std::move(result)]() mutable {
                    if constexpr (std::is_void_v<R>) {
                        std::move(handler)(error);
                    } else {
                        std::move(handler)(error, std::move(result));
                    }
                });
            };
            auto run = [job, resume, hand]() mutable {
                std::exception_ptr error;
                Stored result{};
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*job)();
                    } else {
                        result = (*job)();
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                hand(std::move(resume), error, std::move(result));
            };
            try {
                dispatch(std::function<void()>(std::move(run)));
            } catch (...) {
                hand(resume, std::current_exception(), Stored{});
            }
        };
        if constexpr (std::is_void_v<R>) {
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
                initiate, boost::asio::use_awaitable);
        } else {
            co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                           void(std::exception_ptr, R)>(initiate,
                                                                                        boost::asio::use_awaitable);
        }
    }

    // Counts a job against the context it resumes on, from the moment it is
    // queued until its worker has posted the result (or the job is dropped).
    class PendingResume {
    public:
        explicit PendingResume(const boost::asio::execution_context* context);
        PendingResume(PendingResume&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
        PendingResume& operator=(PendingResume&&) = delete;
        ~PendingResume();

    private:
        const boost::asio::execution_context* context_;
    };

    template <class Executor>
    static const boost::asio::execution_context* contextOf(const Executor& executor) {
        return &boost::asio::query(executor, boost::asio::execution::context);
    }
};

}  // namespace velto
