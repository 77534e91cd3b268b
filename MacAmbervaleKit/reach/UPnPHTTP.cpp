#include "MacAmbervaleKit/reach/UPnPHTTP.hpp"

#include <curl/curl.h>

#include <list>
#include <memory>

#include "protocol/http/CurlLibrary.hpp"
#include "protocol/http/HTTPURL.hpp"

namespace velto {
namespace {

HTTPClient& sharedClient() {
    static HTTPClient client;
    return client;
}

bool isPlainHTTP(const std::string& url) {
    auto parsed = HTTPURL::parse(url);
    return parsed && parsed->scheme == "http";
}

// One transfer of a batch: its URL and the body so far.
struct Probe {
    std::string url;
    std::string body;
    bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
    auto& probe = *static_cast<Probe*>(context);
    const std::size_t length = size * count;
    if (probe.body.size() + length > UPnPHTTP::kBodyLimit) {
        probe.tooLarge = true;
        return 0;
    }
    probe.body.append(data, length);
    return length;
}

struct MultiFree {
    void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};

}  // namespace

HTTPResponse UPnPHTTP::send(HTTPRequest request, std::chrono::milliseconds timeout) {
    if (!isPlainHTTP(request.url)) throw HTTPError(HTTPError::Kind::transport, "Only http is used on the LAN.");
    request.idleTimeout = timeout;
    request.replyLimit = kBodyLimit;
    // The client's time-out only restarts on every byte; this cuts off a
    // peer that keeps a reply alive with a byte now and then.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string body;
    bool late = false;
    HTTPResponse response;
    try {
        response = sharedClient().perform(request, [&](const HTTPResponse&, std::string_view piece) {
            if (std::chrono::steady_clock::now() > deadline) {
                late = true;
                return false;
            }
            body.append(piece);
            return true;
        });
    } catch (const HTTPError&) {
        if (late) throw HTTPError(HTTPError::Kind::transport, "The request timed out.");
        throw;
    }
    response.body = std::move(body);
    return response;
}

std::vector<std::pair<std::string, HTTPResponse>> UPnPHTTP::getAll(const std::vector<std::string>& urls,
                                                                   std::chrono::milliseconds timeout) {
    std::vector<std::pair<std::string, HTTPResponse>> replies;
    sharedClient();  // libcurl's global set-up happens once, with the client
    std::unique_ptr<CURLM, MultiFree> multi(curl().multi_init());
    if (!multi) return replies;
    // Addresses of the probes stay put while libcurl holds them.
    std::list<Probe> probes;
    std::vector<CURL*> handles;
    for (const auto& url : urls) {
        if (!isPlainHTTP(url)) continue;
        CURL* easy = curl().easy_init();
        if (!easy) continue;
        Probe& probe = probes.emplace_back(Probe{url, {}});
        curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
        curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
        curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl().easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));
        curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl().easy_setopt(easy, CURLOPT_WRITEDATA, &probe);
        curl().easy_setopt(easy, CURLOPT_PRIVATE, &probe);
        curl().multi_add_handle(multi.get(), easy);
        handles.push_back(easy);
    }
    int running = 0;
    do {
        if (curl().multi_perform(multi.get(), &running) != CURLM_OK) break;
        int left = 0;
        while (CURLMsg* message = curl().multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE || message->data.result != CURLE_OK) continue;
            Probe* probe = nullptr;
            curl().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &probe);
            if (!probe || probe->tooLarge) continue;
            HTTPResponse response;
            curl().easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &response.status);
            response.body = std::move(probe->body);
            replies.emplace_back(probe->url, std::move(response));
        }
        if (running > 0) curl().multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    } while (running > 0);
    for (CURL* easy : handles) {
        curl().multi_remove_handle(multi.get(), easy);
        curl().easy_cleanup(easy);
    }
    return replies;
}

}  // namespace velto
