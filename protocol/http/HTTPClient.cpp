#include "protocol/http/HTTPClient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <vector>

#include "protocol/http/CurlLibrary.hpp"

namespace velto {
namespace {

// The longest a transfer waits for its sockets before it looks at its idle
// time again; stop requests wake it earlier.
constexpr std::chrono::milliseconds kLongestWait{1000};

void initialiseLibcurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl().global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool hasHeader(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

struct SListFree {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

// What one transfer keeps while libcurl calls back into it.
struct Transfer {
    const HTTPRequest& request;
    const HTTPClient::BodySink* sink;
    HTTPResponse response;
    std::size_t received = 0;
    bool tooLarge = false;
    bool stoppedBySink = false;
    bool idleExpired = false;
    bool cancelled = false;
    curl_off_t lastDown = 0, lastUp = 0;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after an informational reply) starts a new head.
        transfer.response.headers.clear();
        const auto space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        }
        transfer.response.status = status;
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        transfer.response.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                               std::string(trimmed(line.substr(colon + 1))));
    }
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    transfer.received += length;
    if (transfer.request.replyLimit && transfer.received > *transfer.request.replyLimit) {
        transfer.tooLarge = true;
        return 0;
    }
    if (transfer.sink) {
        if (!(*transfer.sink)(transfer.response, std::string_view(data, length))) {
            transfer.stoppedBySink = true;
            return 0;
        }
    } else {
        transfer.response.body.append(data, length);
    }
    return length;
}

// The idle time-out: any byte moving either way restarts it. libcurl calls
// this whenever the transfer is driven, which the wait loop below does at
// least once a second.
int onProgress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& transfer = *static_cast<Transfer*>(context);
    if (transfer.request.stop.stop_requested()) {
        transfer.cancelled = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (down != transfer.lastDown || up != transfer.lastUp) {
        transfer.lastDown = down;
        transfer.lastUp = up;
        transfer.lastActivity = now;
        return 0;
    }
    if (now - transfer.lastActivity >= transfer.request.idleTimeout) {
        transfer.idleExpired = true;
        return 1;
    }
    return 0;
}

// How long the loop may wait before the idle time-out needs a look.
int waitMilliseconds(const Transfer& transfer) {
    const auto idleLeft = transfer.request.idleTimeout - (std::chrono::steady_clock::now() - transfer.lastActivity);
    const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(idleLeft),
                                 std::chrono::milliseconds(1), kLongestWait);
    return static_cast<int>(wait.count());
}

// Drives one transfer on its own multi handle rather than through
// curl_easy_perform, so that a stop request from another thread can wake
// the wait (curl_multi_wakeup) and the transfer ends at once instead of at
// libcurl's next progress call. Removing an unfinished transfer closes its
// connection, so the server sees the cancel too.
CURLcode drive(CURLM* multi, CURL* easy, Transfer& transfer) {
    if (curl().multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    std::stop_callback wake(transfer.request.stop, [multi] { curl().multi_wakeup(multi); });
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
        if (transfer.request.stop.stop_requested()) {
            transfer.cancelled = true;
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

// The connection cache every transfer of one client shares. libcurl asks
// for a lock per kind of shared data; each kind gets a mutex of its own.
//
// Handles are kept for reuse too: a new pair builds its event loop on its
// first transfer, which costs more than a whole keep-alive request to a
// nearby server.
struct HTTPClient::Shared {
    struct Handles {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };

    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idleLock;
    std::vector<Handles> idle;

    Shared() {
        handle = curl().share_init();
        curl().share_setopt(handle, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl().share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl().share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl().share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Shared() {
        // Every handle must leave the share before the share goes.
        for (const Handles& handles : idle) release(handles);
        curl().share_cleanup(handle);
    }

    static void release(const Handles& handles) {
        if (handles.easy) curl().easy_cleanup(handles.easy);
        if (handles.multi) curl().multi_cleanup(handles.multi);
    }

    Handles take() {
        {
            std::lock_guard lock(idleLock);
            if (!idle.empty()) {
                Handles handles = idle.back();
                idle.pop_back();
                return handles;
            }
        }
        Handles handles{curl().easy_init(), curl().multi_init()};
        if (!handles.easy || !handles.multi) {
            release(handles);
            return {};
        }
        return handles;
    }

    // Back with every option cleared; its live connections stay in the cache.
    void giveBack(const Handles& handles) {
        curl().easy_reset(handles.easy);
        std::lock_guard lock(idleLock);
        idle.push_back(handles);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
        static_cast<Shared*>(context)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* context) {
        static_cast<Shared*>(context)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

HTTPClient::HTTPClient(Options options) : options_(std::move(options)) {
    initialiseLibcurlOnce();
    shared_ = std::make_unique<Shared>();
}

HTTPClient::~HTTPClient() = default;

HTTPResponse HTTPClient::perform(const HTTPRequest& request) const { return perform(request, BodySink()); }

HTTPResponse HTTPClient::perform(const HTTPRequest& request, const BodySink& onBodyPiece) const {
    Shared& shared = *shared_;
    const Shared::Handles handles = shared.take();
    if (!handles.easy) throw HTTPError(HTTPError::Kind::transport, "The HTTP client could not start a transfer.");
    auto giveBack = [&shared, &handles](CURL*) { shared.giveBack(handles); };
    std::unique_ptr<CURL, decltype(giveBack)> easy(handles.easy, giveBack);
    Transfer transfer{request, onBodyPiece ? &onBodyPiece : nullptr, {}};
    CURL* e = easy.get();

    // Our own header list is the whole of what goes out: libcurl's
    // "Expect: 100-continue", its "Accept: */*" and its form Content-Type are
    // withdrawn unless the caller set those headers itself.
    std::unique_ptr<curl_slist, SListFree> headers;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl().slist_append(headers.get(), line.c_str());
        if (!grown) throw HTTPError(HTTPError::Kind::transport, "The HTTP client ran out of memory.");
        headers.release();
        headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        // A line break inside a header would start a header (or a request)
        // of the sender's choosing.
        static constexpr std::string_view kBreaks("\r\n\0", 3);
        if (name.find_first_of(kBreaks) != std::string::npos || value.find_first_of(kBreaks) != std::string::npos) {
            throw HTTPError(HTTPError::Kind::transport, "A request header holds a line break.");
        }
        append(name + ": " + value);
    }
    append("Expect:");
    if (!hasHeader(request.headers, "Accept")) append("Accept:");
    if (!hasHeader(request.headers, "Content-Type")) append("Content-Type:");

    char errorText[CURL_ERROR_SIZE] = {};
    curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(e, CURLOPT_SHARE, shared_->handle);
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    curl().easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, static_cast<long>(request.connectTimeout.count())));
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl().easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    if (request.replyLimit) {
        // Refuses a declared length over the cap before any byte is read.
        curl().easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.replyLimit));
    }
    if (request.method == "GET" && !request.body) {
        curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body || request.method == "POST") {
            // libcurl reads the body from the request itself, which outlives the transfer.
            const char* body = request.body ? request.body->c_str() : "";
            const std::size_t length = request.body ? request.body->size() : 0;
            curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
            curl().easy_setopt(e, CURLOPT_POSTFIELDS, body);
        }
    }

    const CURLcode result = drive(handles.multi, e, transfer);
    if (transfer.cancelled) throw HTTPError(HTTPError::Kind::cancelled, "Cancelled");
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        throw HTTPError(HTTPError::Kind::replyTooLarge, "The reply is longer than allowed.");
    }
    if (transfer.idleExpired) throw HTTPError(HTTPError::Kind::transport, "The request timed out.");
    if (transfer.stoppedBySink) throw HTTPError(HTTPError::Kind::transport, "The transfer was cancelled.");
    if (result != CURLE_OK) {
        throw HTTPError(HTTPError::Kind::transport, errorText[0] ? errorText : curl().easy_strerror(result));
    }
    long status = 0;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    char* location = nullptr;
    if (curl().easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        transfer.response.redirectURL = location;
    }
    return std::move(transfer.response);
}

}  // namespace velto
