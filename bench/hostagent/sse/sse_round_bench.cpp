// One chat completions round of the host into a job, timed: the program
// that bench/hostagent/sse/run.py measures against a python3 reference.
//
//   sse_round_bench <base URL> round     {"deltas": n, "seconds": s, "peakKiB": k}
//   sse_round_bench <base URL> endless   {"error": "...", "peakKiB": k}
//
// "round" expects a stream that ends; "endless" one that never does, and
// reports the failure the round ends with and the process's peak memory.

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "MacAmbervaleKit/hostagent/HostAgentChatCompletionsProvider.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentJob.hpp"
#include "platform/MallocTuning.hpp"

using namespace velto;

namespace {

// The process's own peak resident size. Not getrusage's ru_maxrss: Linux
// keeps that across exec, so it would report the python driver's peak when
// that was larger (the driver holds the scripted streams).
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    velto::MallocTuning::keepFreedMemory();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <base URL> round|endless\n", argv[0]);
        return 2;
    }
    const std::string base = argv[1];
    const std::string mode = argv[2];
    AmbervaleHostAgentStartRequest request;
    request.authKind = AmbervaleHostAgentAuthKind::apiKey;
    request.model = "bench";
    request.credential = "bench-key";
    request.baseURL = base;
    auto job = std::make_shared<HostAgentJob>("bench", request, "/", "/", std::vector<std::filesystem::path>{},
                                              std::nullopt);
    const HostAgentChatCompletionsProvider provider(HostAgentModelStream(std::make_shared<const HTTPClient>()), base);
    const Json history = Json::array({{{"role", "user"}, {"content", "stream"}}});
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
        provider.streamChatCompletions(request, history, Json::array(), job, {});
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (mode == "endless") {
        std::printf("{\"error\": %s, \"peakKiB\": %ld}\n", Json(error).dump().c_str(), peakKiB());
        return error.empty() ? 1 : 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "round failed: %s\n", error.c_str());
        return 1;
    }
    std::printf("{\"deltas\": %zu, \"seconds\": %.6f, \"peakKiB\": %ld}\n", job->snapshot(0).events.size(),
                seconds.count(), peakKiB());
    return 0;
}
