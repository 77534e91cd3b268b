#include "protocol/http/HTTPClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stop_token>

#include "protocol/http/CurlLibrary.hpp"
#include "protocol/http/HTTPEasyTransfer.hpp"
#include "protocol/http/HTTPEventLoopTransfer.hpp"
#include "protocol/http/HTTPHandlePool.hpp"

namespace velto {
namespace {

// The longest a transfer waits for its sockets before it looks at its idle
// time again; stop requests wake it earlier.
constexpr std::chrono::milliseconds kLongestWait{1000};

void initialiseLibcurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

// How long the loop may wait before the idle time-out needs a look.
int waitMilliseconds(const HTTPEasyTransfer& transfer) {
    const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(transfer.idleLeft()),
                                 std::chrono::milliseconds(1), kLongestWait);
    return static_cast<int>(wait.count());
}

// Drives one transfer on its own multi handle rather than through
// curl_easy_perform, so that a stop request from another thread can wake
// the wait (curl_multi_wakeup) and the transfer ends at once instead of at
// libcurl's next progress call. Removing an unfinished transfer closes its
// connection, so the server sees the cancel too.
CURLcode drive(CURLM* multi, CURL* easy, HTTPEasyTransfer& transfer) {
    if (curl().multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    const std::stop_token& stop = transfer.request().stop;
    std::stop_callback wake(stop, [multi] { curl().multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl().multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl().multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            }
            break;
        }
        if (stop.stop_requested()) {
            transfer.cancel();
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl().multi_poll(multi, nullptr, 0, waitMilliseconds(transfer), nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl().multi_remove_handle(multi, easy);
    return result;
}

}  // namespace

HTTPClient::HTTPClient(Options options) : options_(std::move(options)) {
    initialiseLibcurlOnce();
    pool_ = std::make_unique<HTTPHandlePool>();
}

HTTPClient::~HTTPClient() = default;

bool HTTPClient::resolvesInBackground() {
    // Asked before every cloud call; libcurl builds its answer afresh each time.
    static const bool answer = [] {
        initialiseLibcurlOnce();
        return (curl().version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) != 0;
    }();
    return answer;
}

HTTPResponse HTTPClient::perform(const HTTPRequest& request) const { return perform(request, BodySink()); }

HTTPResponse HTTPClient::perform(const HTTPRequest& request, const BodySink& onBody) const {
    HTTPHandlePool& pool = *pool_;
    const HTTPHandlePool::Handles handles = pool.take();
    if (!handles.easy) throw HTTPError(HTTPError::Kind::transport, "The HTTP client could not start a transfer.");
    auto giveBack = [&pool, &handles](CURL*) { pool.giveBack(handles); };
    const std::unique_ptr<CURL, decltype(giveBack)> easy(handles.easy, giveBack);
    HTTPEasyTransfer transfer(handles.easy, pool.share(), options_.caFile, request,
                              onBody ? &onBody : nullptr);
    const CURLcode result = drive(handles.multi, handles.easy, transfer);
    return transfer.outcome(result);
}

boost::asio::awaitable<HTTPResponse> HTTPClient::asyncPerform(HTTPRequest request, BodySink onBody) const {
    return HTTPEventLoopTransfer::perform(*pool_, options_.caFile, std::move(request), std::move(onBody));
}

}  // namespace velto
