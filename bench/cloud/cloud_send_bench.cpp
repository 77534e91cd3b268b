// An authorised GET /v1/me through the cloud client's engine against bare
// libcurl easy handles making the same keep-alive request to the same
// stand-in service, one caller at a time and sixteen at once. Prints
// microseconds per call for both and the ratio ours/bare.

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/MallocTuning.hpp"
#include "protocol/cloud/MemoryCloudTokenStore.hpp"
#include "protocol/cloud/VeltoCloudClient.hpp"
#include "protocol/wire/JSONFields.hpp"
#include "tests/protocol/cloud/CloudStandIn.hpp"

namespace {

using namespace velto;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 800;
constexpr int kCallers = 16;
constexpr int kRounds = 15;

struct Me {
    std::string email;
    static Me fromJSON(const Json& json) { return Me{JSONFieldReader(json, "Me").string("email")}; }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double microsecondsPerCall(Clock::duration elapsed) {
    return std::chrono::duration<double, std::micro>(elapsed).count() / kCalls;
}

// Runs `calls` sequential requests on each of `callers` coroutines.
double ours(const std::shared_ptr<VeltoCloudClient>& client, int callers) {
    boost::asio::io_context io;
    std::vector<std::future<void>> done;
    const auto start = Clock::now();
    for (int i = 0; i < callers; ++i) {
        done.push_back(boost::asio::co_spawn(
            io,
            [client, callers]() -> boost::asio::awaitable<void> {
                for (int n = 0; n < kCalls / callers; ++n) {
                    VeltoCloudClient::Request request{.path = "/v1/me", .authorized = true, .retryOnUnauthorized = true};
                    auto call = client->send<Me>(std::move(request));
                    co_await std::move(call);
                }
            },
            boost::asio::use_future));
    }
    // On a thread of its own, as each bare caller is: where the scheduler
    // puts a new thread is part of what both sides measure.
    std::thread runner([&io] { io.run(); });
    runner.join();
    for (auto& d : done) d.get();
    return microsecondsPerCall(Clock::now() - start);
}

size_t discard(char*, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(size * count, ' ');
    return size * count;
}

// Each caller a thread with one easy handle reused for all its requests.
double bare(const std::string& url, const std::string& ca, const std::string& token, int callers) {
    auto caller = [&] {
        CURL* easy = curl_easy_init();
        curl_slist* headers = nullptr;
        const std::vector<std::string> lines{"Content-Type: application/json", "Accept: application/json",
                                             "Authorization: Bearer " + token, "User-Agent: VeltoCloudClient/1",
                                             "Expect:"};
        for (const std::string& line : lines) {
            headers = curl_slist_append(headers, line.c_str());
        }
        std::string body;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        for (int n = 0; n < kCalls / callers; ++n) {
            if (curl_easy_perform(easy) != CURLE_OK) std::fprintf(stderr, "bare request failed\n");
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    };
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) threads.emplace_back(caller);
    for (auto& t : threads) t.join();
    return microsecondsPerCall(Clock::now() - start);
}

}  // namespace

// With "sequential" as its first argument only the one-caller rounds run,
// and a second argument sets the number of rounds (for a profiler's sake).
int main(int argc, char** argv) {
    const bool sequentialOnly = argc > 1 && std::string(argv[1]) == "sequential";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : kRounds;
    // As the host does at its start.
    velto::MallocTuning::keepFreedMemory();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    test::CloudStandIn standIn;
    const Json tokens = standIn.session(86400);
    const std::string base = standIn.url();

    boost::asio::io_context mainActor;
    VeltoCloudClient::Options options;
    options.readBaseURL = [base] { return std::optional<std::string>(base); };
    options.postToMainActor = [&](std::function<void()> work) { boost::asio::post(mainActor, std::move(work)); };
    options.caFile = standIn.caFile();
    auto client = VeltoCloudClient::make(std::move(options));
    auto store = std::make_shared<MemoryCloudTokenStore>();
    client->setTokenStore(store);
    client->saveSession(CloudTokens::fromJSON(tokens), "owner@example.org");

    const std::string url = base + "/v1/me";
    const std::string token = tokens["access_token"];
    ours(client, 1);  // warm both connection caches
    bare(url, standIn.caFile(), token, 1);

    // Many short rounds alternate between the two sides and the medians are
    // compared, so a burst of load elsewhere on the machine lands on both
    // and a single slow round moves neither median.
    std::printf("%-22s %12s %12s %8s\n", "GET /v1/me", "ours us/call", "bare us/call", "ratio");
    for (int callers : {1, kCallers}) {
        if (sequentialOnly && callers != 1) break;
        std::vector<double> ourTimes;
        std::vector<double> bareTimes;
        for (int round = 0; round < rounds; ++round) {
            // Which side goes first changes every round, so neither always
            // follows the other's leftovers (a warm cache, a busy core).
            if (round % 2 == 0) ourTimes.push_back(ours(client, callers));
            bareTimes.push_back(bare(url, standIn.caFile(), token, callers));
            if (round % 2 == 1) ourTimes.push_back(ours(client, callers));
        }
        const double ourTime = median(ourTimes);
        const double bareTime = median(bareTimes);
        std::printf("%-22s %12.1f %12.1f %8.2f\n", callers == 1 ? "sequential" : "16 concurrent callers", ourTime,
                    bareTime, ourTime / bareTime);
    }
    return 0;
}
