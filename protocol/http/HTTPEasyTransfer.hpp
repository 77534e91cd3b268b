#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "protocol/http/CurlLibrary.hpp"
#include "protocol/http/HTTPClient.hpp"
#include "protocol/http/ThisComputerAddress.hpp"

namespace velto {

// One transfer as libcurl sees it: the easy handle's options for a request
// and what libcurl's callbacks gather while it runs. Both ways of driving a
// transfer (the blocking perform and the event-loop one) set a handle up
// here, so the rules every transfer keeps live in one place. libcurl holds
// pointers into it: it stays where it was made until the transfer is over.
class HTTPEasyTransfer {
public:
    // Sets every option of `easy` for the request. Throws HTTPError for a
    // header holding a line break, before anything is sent.
    HTTPEasyTransfer(CURL* easy, CURLSH* share, const std::string& caFile, const HTTPRequest& request,
                     const HTTPClient::BodySink* sink);
    HTTPEasyTransfer(const HTTPEasyTransfer&) = delete;
    HTTPEasyTransfer& operator=(const HTTPEasyTransfer&) = delete;

    const HTTPRequest& request() const { return request_; }
    // Ends in HTTPError of kind cancelled, whatever libcurl answers.
    void cancel() { cancelled_ = true; }
    // Ends in the idle time-out's HTTPError.
    void expireIdle() { idleExpired_ = true; }
    // Until the idle time-out, counted from the last byte moved either way.
    std::chrono::steady_clock::duration idleLeft() const;
    // The reply of a transfer libcurl ended with `result`; throws HTTPError
    // when there is none.
    HTTPResponse outcome(CURLcode result);

private:
    struct SListFree {
        void operator()(curl_slist* list) const { curl().slist_free_all(list); }
    };

    void appendHeader(const std::string& line);
    void setHeaders();
    void setMethod();

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context);
    static int onProgress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
    void keepToOtherComputers();
    static curl_socket_t onOpenSocket(void* context, curlsocktype purpose, curl_sockaddr* address);
    static int onConnected(void* context, char* peer, char* local, int peerPort, int localPort);

    CURL* easy_;
    const HTTPRequest& request_;
    const HTTPClient::BodySink* sink_;
    std::unique_ptr<curl_slist, SListFree> headers_;
    char errorText_[CURL_ERROR_SIZE] = {};
    HTTPResponse response_;
    std::size_t received_ = 0;
    bool tooLarge_ = false;
    bool stoppedBySink_ = false;
    bool idleExpired_ = false;
    bool cancelled_ = false;
    // The address a teammate's transfer was kept from, and why: this
    // computer, or the check could not tell.
    std::optional<ThisComputerAddress::LocalAddress> refused_;
    curl_off_t lastDown_ = 0, lastUp_ = 0;
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
};

}  // namespace velto
