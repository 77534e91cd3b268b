#include "protocol/http/HTTPHandlePool.hpp"

#include "protocol/http/CurlLibrary.hpp"

namespace velto {

HTTPHandlePool::HTTPHandlePool() {
    share_ = curl().share_init();
    curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &HTTPHandlePool::lock);
    curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HTTPHandlePool::unlock);
    curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
}

HTTPHandlePool::~HTTPHandlePool() {
    // Every handle must leave the share before the share goes.
    for (const Handles& handles : idle_) release(handles);
    curl().share_cleanup(share_);
}

void HTTPHandlePool::release(const Handles& handles) {
    if (handles.easy) curl().easy_cleanup(handles.easy);
    if (handles.multi) curl().multi_cleanup(handles.multi);
}

HTTPHandlePool::Handles HTTPHandlePool::take() {
    {
        std::lock_guard lock(idleLock_);
        if (!idle_.empty()) {
            Handles handles = idle_.back();
            idle_.pop_back();
            return handles;
        }
    }
    Handles handles{curl().easy_init(), curl().multi_init()};
    if (!handles.easy || !handles.multi) {
        release(handles);
        return {};
    }
    // The cache is shared, but libcurl sizes it by the multi handle that
    // returns a connection: four per easy handle, so four in all with one
    // easy handle each, and a fifth concurrent caller would close a kept
    // connection every time it finished.
    curl().multi_setopt(handles.multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return handles;
}

void HTTPHandlePool::giveBack(const Handles& handles) {
    curl().easy_reset(handles.easy);
    std::lock_guard lock(idleLock_);
    idle_.push_back(handles);
}

void HTTPHandlePool::lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
    static_cast<HTTPHandlePool*>(context)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void HTTPHandlePool::unlock(CURL*, curl_lock_data data, void* context) {
    static_cast<HTTPHandlePool*>(context)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace velto
