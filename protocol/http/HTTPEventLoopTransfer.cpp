#include "protocol/http/HTTPEventLoopTransfer.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <typeinfo>

#include "protocol/http/CurlLibrary.hpp"
#include "protocol/http/HTTPKeptSockets.hpp"

namespace velto {
namespace {

constexpr int kRead = 0;
constexpr int kWrite = 1;

// libcurl's bits for a direction, the same in what it asks to be watched
// (CURL_POLL_IN/OUT) and in what it is told is ready (CURL_CSELECT_IN/OUT).
int bitOf(int direction) { return direction == kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT; }

}  // namespace

boost::asio::awaitable<HTTPResponse> HTTPEventLoopTransfer::perform(HTTPHandlePool& pool, const std::string& caFile,
                                                                    HTTPRequest request,
                                                                    HTTPClient::BodySink onBody) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto transfer =
        std::make_shared<HTTPEventLoopTransfer>(pool, caFile, std::move(request), std::move(onBody), executor);
    // The coroutine gives its hold on the transfer away once it starts: a
    // transfer that held its own waiter would never go when the event loop
    // does.
    auto initiate = [&transfer](auto handler) {
        using Handler = decltype(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        // The waiter's executor counts the transfer as outstanding work, so
        // its event loop does not run dry while the sockets are quiet.
        auto target = boost::asio::prefer(boost::asio::get_associated_executor(*held),
                                          boost::asio::execution::outstanding_work.tracked);
        const std::shared_ptr<HTTPEventLoopTransfer> owned = std::move(transfer);
        owned->start([held, target](std::exception_ptr error, HTTPResponse response, bool starting) {
            auto resume = [held, error, response = std::move(response)]() mutable {
                std::move (*held)(error, std::move(response));
            };
            // From an event of the transfer the waiter resumes at once when
            // this thread runs its executor: one trip less through the loop.
            if (starting) {
                boost::asio::post(target, std::move(resume));
            } else {
                boost::asio::dispatch(target, std::move(resume));
            }
        });
    };
    // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
    auto ended = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, HTTPResponse)>(initiate,
                                                                                     boost::asio::use_awaitable);
    co_return co_await std::move(ended);
}

HTTPEventLoopTransfer::HTTPEventLoopTransfer(HTTPHandlePool& pool, const std::string& caFile, HTTPRequest request,
                                             HTTPClient::BodySink onBody,
                                             const boost::asio::any_io_executor& executor)
    : pool_(pool),
      handles_(pool.take()),
      request_(std::move(request)),
      onBody_(std::move(onBody)),
      strand_(serialized(executor)),
      keepRegistrations_(strand_ == executor),
      deadlines_(HTTPTransferDeadlines::of(strand_)) {
    if (!handles_.easy) throw HTTPError(HTTPError::Kind::transport, "The HTTP client could not start a transfer.");
    try {
        easy_.emplace(handles_.easy, pool.share(), caFile, request_, onBody_ ? &onBody_ : nullptr);
    } catch (...) {
        pool_.giveBack(handles_);
        throw;
    }
}

// The event loops of this program (an io_context each) are each run by one
// thread, and a strand runs one handler at a time by itself: a strand of
// the transfer's own would only add a lock and a queue to every event. Any
// other executor, such as a thread pool's, gets one.
HTTPEventLoopTransfer::Strand HTTPEventLoopTransfer::serialized(const boost::asio::any_io_executor& executor) {
    using Loop = boost::asio::io_context::executor_type;
    using TrackedLoop = decltype(boost::asio::prefer(std::declval<Loop>(),
                                                     boost::asio::execution::outstanding_work.tracked));
    // By type name: this Boost's target<T>() casts without looking.
    const std::type_info& type = executor.target_type();
    if (type == typeid(Loop) || type == typeid(TrackedLoop) || type == typeid(boost::asio::strand<Loop>) ||
        type == typeid(boost::asio::strand<boost::asio::any_io_executor>)) {
        return executor;
    }
    return boost::asio::make_strand(executor);
}

HTTPEventLoopTransfer::~HTTPEventLoopTransfer() {
    if (!finished_) {
        // The event loop went away with the transfer pending: libcurl lets
        // go of it here, and the waiter is destroyed unresumed.
        finished_ = true;
        stopWatch_.reset();
        // Nothing is kept for a loop on its way out.
        keepRegistrations_ = false;
        detach();
    }
    if (handles_.easy) pool_.giveBack(handles_);
}

void HTTPEventLoopTransfer::start(Resume resume) {
    resume_ = std::move(resume);
    // The waiter is still being suspended while begin() runs in here: an
    // outcome known that early is posted to it, never handed over inline.
    starting_ = true;
    boost::asio::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
    starting_ = false;
}

void HTTPEventLoopTransfer::begin() {
    // A stop asked for before the start sends nothing.
    if (request_.stop.stop_requested()) {
        easy_->cancel();
        finish(CURLE_ABORTED_BY_CALLBACK);
        return;
    }
    // A stop comes from any thread; the transfer hears of it on its strand.
    std::weak_ptr<HTTPEventLoopTransfer> weak = weak_from_this();
    stopWatch_.emplace(request_.stop, [weak] {
        if (auto self = weak.lock()) {
            boost::asio::post(self->strand_, [self] {
                if (self->finished_) return;
                self->easy_->cancel();
                self->finish(CURLE_ABORTED_BY_CALLBACK);
            });
        }
    });
    CURLM* multi = handles_.multi;
    curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HTTPEventLoopTransfer::onSocket);
    curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HTTPEventLoopTransfer::onTimer);
    curl().multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    if (curl().multi_add_handle(multi, handles_.easy) != CURLM_OK) {
        finish(CURLE_FAILED_INIT);
        return;
    }
    added_ = true;
    // libcurl sees the idle time-out only when it is driven, and a silent
    // peer drives nothing: the transfer looks at the last movement itself
    // once the time-out could have passed.
    idleCheck_ = std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(
                                                         easy_->idleLeft(), std::chrono::milliseconds(1));
    // Adding asks for a time-out of zero: the request goes out right here.
    kickPending_ = false;
    act(CURL_SOCKET_TIMEOUT, 0);
    if (finished_) return;
    // libcurl started its connect clock in there. It may drop that
    // time-out, even before it names it (see setCurlTimer), and a silent
    // server would then hold the connection until the idle time-out: the
    // transfer makes libcurl look once the time-out has surely passed.
    connectCheck_ = std::chrono::steady_clock::now() +
                    std::max<std::chrono::milliseconds>(request_.connectTimeout, std::chrono::milliseconds(1)) +
                    std::chrono::milliseconds(1);
    updateDeadline();
}

void HTTPEventLoopTransfer::finish(CURLcode result) {
    if (finished_) return;
    finished_ = true;
    // Removing an unfinished transfer closes its connection, so the server
    // sees the end too; a finished one leaves it in the cache for the next.
    // libcurl drops its time-out as the handle leaves.
    detach();
    std::exception_ptr error;
    HTTPResponse response;
    try {
        response = easy_->outcome(result);
    } catch (...) {
        error = std::current_exception();
    }
    pool_.giveBack(handles_);
    handles_ = {};
    if (resume_) std::exchange(resume_, nullptr)(error, std::move(response), starting_);
    // Only this transfer's own waits are left, and whatever fires now finds
    // it finished: they go after the waiter, whose next request goes out
    // sooner for it (and whose entry keeps the loop's timer waiting).
    stopWatch_.reset();
    deadlines_.remove(*this);
}

void HTTPEventLoopTransfer::detach() {
    CURLM* multi = handles_.multi;
    if (added_) curl().multi_remove_handle(multi, handles_.easy);
    added_ = false;
    // libcurl said REMOVE for each socket as the handle left; any left over
    // is let go of too, never closed: the sockets are libcurl's.
    while (!watches_.empty()) unwatch(watches_.begin()->first);
    // The pair may next serve a blocking transfer, which must not call back
    // into this one.
    curl().multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl().multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
    curl().multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    curl().multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
}

int HTTPEventLoopTransfer::onSocket(CURL*, curl_socket_t socket, int what, void* context, void*) {
    auto& self = *static_cast<HTTPEventLoopTransfer*>(context);
    if (what == CURL_POLL_REMOVE) {
        self.unwatch(socket);
        return 0;
    }
    try {
        self.watch(socket, what);
    } catch (const std::exception&) {
        // A socket the reactor cannot take: libcurl fails the transfer.
        return -1;
    }
    return 0;
}

void HTTPEventLoopTransfer::watch(curl_socket_t socket, int what) {
    auto found = watches_.find(socket);
    if (found == watches_.end()) found = watches_.emplace(socket, registration(socket)).first;
    const std::shared_ptr<HTTPSocketWatch> watch = found->second;
    watch->wanted = what;
    for (const int direction : {kRead, kWrite}) {
        if ((what & bitOf(direction)) && !watch->waitingFor[direction]) awaitReady(watch, direction);
    }
}

// A kept-alive connection's registration from the last transfer on this
// loop when there is one, else a new one. One kept for another executor
// (never this transfer's own strand) is let go of first.
std::shared_ptr<HTTPSocketWatch> HTTPEventLoopTransfer::registration(curl_socket_t socket) {
    HTTPKeptSockets& kept = HTTPKeptSockets::shared();
    if (auto watch = kept.take(socket, strand_)) {
        watch->removed = false;
        watch->wanted = 0;
        return watch;
    }
    return std::make_shared<HTTPSocketWatch>(strand_, socket, kept.generation(socket));
}

// libcurl is done with the socket: the connection closes, or goes back to
// the cache as the transfer ends, its registration kept for the next one.
void HTTPEventLoopTransfer::unwatch(curl_socket_t socket) {
    const auto found = watches_.find(socket);
    if (found == watches_.end()) return;
    const std::shared_ptr<HTTPSocketWatch> watch = std::move(found->second);
    watches_.erase(found);
    // This transfer's waits end with it either way.
    watch->removed = true;
    if (!(keepRegistrations_ && HTTPKeptSockets::shared().keep(watch))) watch->letGo();
}

void HTTPEventLoopTransfer::awaitReady(const std::shared_ptr<HTTPSocketWatch>& watch, int direction) {
    watch->waitingFor[direction] = true;
    const auto type = direction == kRead ? boost::asio::posix::stream_descriptor::wait_read
                                         : boost::asio::posix::stream_descriptor::wait_write;
    watch->descriptor.async_wait(type, [self = shared_from_this(), watch, direction](boost::system::error_code error) {
        watch->waitingFor[direction] = false;
        if (error || watch->removed || self->finished_) return;
        self->ready(watch, direction);
    });
}

// A wait for a direction libcurl no longer wants ends here and is not
// queued again; libcurl's callback queues the waits it wants from now on.
void HTTPEventLoopTransfer::ready(const std::shared_ptr<HTTPSocketWatch>& watch, int direction) {
    const int bit = bitOf(direction);
    if (!(watch->wanted & bit)) return;
    act(watch->socket, bit);
    if (!finished_ && !watch->removed && (watch->wanted & bit) && !watch->waitingFor[direction]) {
        awaitReady(watch, direction);
    }
}

int HTTPEventLoopTransfer::onTimer(CURLM*, long milliseconds, void* context) {
    static_cast<HTTPEventLoopTransfer*>(context)->setCurlTimer(milliseconds);
    return 0;
}

// libcurl asks for its time-outs only from inside the calls act() and
// begin() make, and must not be driven from inside its own callback: a
// time-out of zero is left for act() to run as soon as libcurl returns, a
// later one to the loop's deadlines.
//
// A time-out libcurl has named is kept until libcurl has been run after it,
// whatever libcurl says next. Run less than a millisecond before one of its
// time-outs, libcurl counts it as passed (it rounds the time left down)
// while its own check finds it not yet reached, drops it, and names none:
// a handshake with a silent server then waited for the idle time-out
// rather than the connect one. libcurl only ever names a later time-out
// once it has been run past the earlier one, or as the transfer ends.
void HTTPEventLoopTransfer::setCurlTimer(long milliseconds) {
    kickPending_ = milliseconds == 0;
    if (milliseconds > 0) {
        // The millisecond libcurl rounded away, so that its time-out has
        // surely come when the loop's timer fires.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds + 1);
        curlDeadline_ = std::min(curlDeadline_, due);
    }
    if (!finished_ && added_) updateDeadline();
}

void HTTPEventLoopTransfer::updateDeadline() {
    deadlines_.set(shared_from_this(), std::min({curlDeadline_, connectCheck_, idleCheck_}), strand_);
}

// From the loop's timer, on any thread of the loop: the transfer's handles
// are touched on its strand only.
void HTTPEventLoopTransfer::deadlineReached() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] { self->onDeadline(); });
}

void HTTPEventLoopTransfer::onDeadline() {
    if (finished_) return;
    const auto now = std::chrono::steady_clock::now();
    if (curlDeadline_ <= now) {
        act(CURL_SOCKET_TIMEOUT, 0);
        if (finished_) return;
        // Woken for a time-out libcurl no longer knows of: it may have
        // dropped it.
        if (curlDeadline_ == std::chrono::steady_clock::time_point::max()) {
            runUnprompted();
            if (finished_) return;
        }
    }
    if (connectCheck_ <= now) {
        connectCheck_ = std::chrono::steady_clock::time_point::max();
        runUnprompted();
        if (finished_) return;
    }
    if (idleCheck_ <= now) {
        const auto left = easy_->idleLeft();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            easy_->expireIdle();
            finish(CURLE_OPERATION_TIMEDOUT);
            return;
        }
        idleCheck_ = now + left;
    }
    updateDeadline();
}

// Only a run of the transfer makes libcurl look at the time it has left
// (a timer action runs only what libcurl still has due), and an event on
// one of its sockets runs it; no event bits means libcurl looks at the
// socket itself. A transfer with no socket has only libcurl's timer.
void HTTPEventLoopTransfer::runUnprompted() {
    act(watches_.empty() ? CURL_SOCKET_TIMEOUT : watches_.begin()->first, 0);
}

void HTTPEventLoopTransfer::act(curl_socket_t socket, int events) {
    for (;;) {
        // A run at or after libcurl's time-out settles it: libcurl ends
        // the transfer or names what it waits for next.
        if (curlDeadline_ <= std::chrono::steady_clock::now()) {
            curlDeadline_ = std::chrono::steady_clock::time_point::max();
        }
        int running = 0;
        if (curl().multi_socket_action(handles_.multi, socket, events, &running) != CURLM_OK) {
            finish(CURLE_FAILED_INIT);
            return;
        }
        int left = 0;
        while (CURLMsg* message = curl().multi_info_read(handles_.multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                finish(message->data.result);
                return;
            }
        }
        if (!std::exchange(kickPending_, false)) return;
        socket = CURL_SOCKET_TIMEOUT;
        events = 0;
    }
}

}  // namespace velto
