#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

namespace velto {

// What every transfer of one HTTP client shares: the connection cache, so
// keep-alive connections are reused across threads and across the blocking
// and the event-loop transfers, and the handles themselves. libcurl asks for
// a lock per kind of shared data; each kind gets a mutex of its own.
//
// Handles are kept for reuse: a new pair builds its event loop on its first
// transfer, which costs more than a whole keep-alive request to a nearby
// server.
class HTTPHandlePool {
public:
    struct Handles {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };

    // Idle connections the cache keeps open at most.
    static constexpr long kKeptConnections = 32;

    HTTPHandlePool();
    ~HTTPHandlePool();
    HTTPHandlePool(const HTTPHandlePool&) = delete;
    HTTPHandlePool& operator=(const HTTPHandlePool&) = delete;

    CURLSH* share() const { return share_; }
    // An idle pair, or a new one; both null when libcurl has no memory left.
    Handles take();
    // Back with every option cleared; its live connections stay in the cache.
    void giveBack(const Handles& handles);

private:
    static void release(const Handles& handles);
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context);
    static void unlock(CURL*, curl_lock_data data, void* context);

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex idleLock_;
    std::vector<Handles> idle_;
};

}  // namespace velto
