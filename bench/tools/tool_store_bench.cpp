// The scripts store's folder of 1,000 documents: a parallel rescan and a
// metadata-only validation, each against reading and parsing the same files
// one after another. Median of 5 runs; prints the two ratios.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryFiles.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryStore.hpp"
#include "platform/AtomicFile.hpp"
#include "protocol/wire/AmbervaleMacScript.hpp"

namespace {

using namespace velto;

constexpr int kDocuments = 1000;

struct Folder {
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto-store-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
        for (int i = 0; i < kDocuments; ++i) {
            AmbervaleMacScript script{"s" + std::to_string(i), "build-" + std::to_string(i), "a purpose",
                                      "/usr/local/bin/tool", {"--flag", "value"}, std::nullopt, true, true,
                                      Date(std::chrono::seconds(1700000000 + i))};
            AtomicFile::write(path / (script.id + ".json"), writeStoredJSON(script.toJSON()));
        }
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

Folder& folder() {
    static Folder shared;
    return shared;
}

void SequentialReadAndParse(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<AmbervaleMacScript> scripts;
        const auto names = JSONDirectoryFiles::listJSONFileNames(folder().path).value();
        for (const auto& name : names) {
            const auto document = JSONDirectoryFiles::readDocument(folder().path / name).value();
            scripts.push_back(AmbervaleMacScript::fromJSON(parseJSON(document.bytes)));
        }
        benchmark::DoNotOptimize(scripts);
    }
}


void RescanOnly(benchmark::State& state) {
    JSONDirectoryStore<AmbervaleMacScript> store(
        folder().path, [](const AmbervaleMacScript& s) { return s.updatedAt; },
        [](std::string_view bytes) { return AmbervaleMacScript::fromJSON(parseJSON(bytes)); });
    for (auto _ : state) benchmark::DoNotOptimize(store.rescan());
}

void ValidatedRead(benchmark::State& state) {
    ManualClock clock;
    JSONDirectoryStore<AmbervaleMacScript> store(
        folder().path, [](const AmbervaleMacScript& s) { return s.updatedAt; },
        [](std::string_view bytes) { return AmbervaleMacScript::fromJSON(parseJSON(bytes)); }, clock);
    store.rescan();
    for (auto _ : state) {
        // Past the window every time, so each read checks the folder's metadata.
        clock.advance(std::chrono::seconds(2));
        auto items = store.cachedItems();
        if (!items) state.SkipWithError("the validation rescanned");
        benchmark::DoNotOptimize(items);
    }
}

BENCHMARK(SequentialReadAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(RescanOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(ValidatedRead)->Unit(benchmark::kMillisecond);

// Keeps the median of each benchmark's repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    folder();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double sequential = reporter.medians["SequentialReadAndParse"];
    if (sequential <= 0) return 1;
    std::printf("rescan / sequential read+parse of %d documents: %.3f (goal <= 0.5)\n", kDocuments,
                reporter.medians["RescanOnly"] / sequential);
    std::printf("validated read / sequential read+parse: %.3f (goal <= 0.2)\n",
                reporter.medians["ValidatedRead"] / sequential);
    return 0;
}
