// Staging a signed release: the updater's manifest check, the archive's
// hash, unpacking of a 200 MB, 2000-file archive, the link walk and the
// staged tree's digest, against the outside tools doing the same work on
// the same archive in the same run: `openssl pkeyutl -verify -rawin` of
// the manifest, `sha256sum`, `unzip -q` and the same tar digest. Prints
// seconds per staging for both and the ratio ours/tools.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "MacAmbervaleKit/runtime/AmbervaleStagedTree.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdater.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/cloud/SHA256Digest.hpp"

namespace {

using namespace velto;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 2000;
constexpr int kLargeFiles = 10;
constexpr std::size_t kLargeFileBytes = 16u << 20;
constexpr std::size_t kSmallFileBytes = 20u << 10;
constexpr int kRounds = 5;

void run(std::vector<std::string> argv, const fs::path& folder = fs::current_path()) {
    const auto result = ProcessRunner::shared().run({.argv = std::move(argv), .workingDirectory = folder});
    if (!result.succeeded()) {
        std::fprintf(stderr, "%s", result.standardError.c_str());
        std::exit(1);
    }
}

// Half random and half repeated bytes, so the archive compresses about as
// much as a bundle of executables and resources does.
std::string content(std::mt19937_64& random, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const auto word = random();
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) {
            bytes[i + b] = (i / 4096) % 2 ? static_cast<char>(word >> (8 * b)) : static_cast<char>('a' + b);
        }
    }
    return bytes;
}

void writeBundle(const fs::path& app) {
    std::mt19937_64 random(2026);
    fs::create_directories(app / "bin");
    for (int i = 0; i < kFiles; ++i) {
        const fs::path path = i == 0 ? app / AmbervaleUpdater::kExecutable
                                     : app / "lib" / ("part" + std::to_string(i % 40)) / ("file" + std::to_string(i));
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content(random, i < kLargeFiles ? kLargeFileBytes : kSmallFileBytes);
    }
    fs::permissions(app / AmbervaleUpdater::kExecutable, fs::perms::owner_all);
    std::ofstream(app / AmbervaleUpdater::kInfo) << R"({"CFBundleShortVersionString": "2.0", "CFBundleVersion": "2"})";
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int regularFiles(const fs::path& folder) {
    int count = 0;
    for (const auto& item : fs::recursive_directory_iterator(folder)) count += item.is_regular_file() ? 1 : 0;
    return count;
}

// Both sides must have unpacked the whole bundle, or the times compare
// different work.
void requireWholeBundle(const char* side, const fs::path& folder) {
    const int found = regularFiles(folder);
    if (found == kFiles) return;
    std::fprintf(stderr, "%s unpacked %d of %d files\n", side, found, kFiles);
    std::exit(1);
}

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("update-bench-" + std::to_string(::getpid()));
    const fs::path installed = root / "installed" / "VeltoMacAmbervale.app";
    const fs::path updates = root / "Updates";
    const fs::path zip = updates / "release.zip";
    fs::create_directories(installed / "bin");
    fs::create_directories(updates);
    std::printf("writing a %d-file bundle and its archive in %s\n", kFiles, root.c_str());
    writeBundle(root / "release" / "VeltoMacAmbervale.app");
    run({"zip", "-q", "-r", "-y", zip.string(), "VeltoMacAmbervale.app"}, root / "release");
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (root / "key.pem").string()});
    run({"openssl", "pkey", "-in", (root / "key.pem").string(), "-pubout", "-out",
         (installed / AmbervaleUpdater::kPublicKey).string()});
    const fs::path manifestPath = root / "release.manifest";
    std::ofstream(manifestPath) << R"({"sha256": ")" << SHA256Digest::hex(readAll(zip))
                                << R"(", "version": "2.0", "build": "2"})";
    run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", (root / "key.pem").string(), "-in",
         manifestPath.string(), "-out", (root / "release.sig").string()});
    const std::string manifest = readAll(manifestPath);
    const std::string signature = readAll(root / "release.sig");

    AmbervaleUpdater updater({updates, installed / AmbervaleUpdater::kExecutable, {}, ::getpid(), 1});
    CloudAmbervaleRelease release;
    release.version = "2.0";
    release.build = "2";
    const fs::path ourPayload = updates / "payload-2";
    const fs::path toolPayload = root / "tools-payload";
    const std::string toolDigest = std::string("set -o pipefail\n") + AmbervaleStagedTree::kDigestFunction +
                                   "\ntree_digest \"$1\" >/dev/null\n";

    auto ours = [&] {
        const auto start = Clock::now();
        updater.stage(release, updater.accept(release, installed, manifest, signature), zip);
        const double elapsed = seconds(Clock::now() - start);
        requireWholeBundle("ours", ourPayload);
        fs::remove_all(ourPayload);
        return elapsed;
    };
    auto tools = [&] {
        const auto start = Clock::now();
        run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (installed / AmbervaleUpdater::kPublicKey).string(),
             "-rawin", "-in", manifestPath.string(), "-sigfile", (root / "release.sig").string()});
        run({"sha256sum", zip.string()});
        run({"unzip", "-q", zip.string(), "-d", toolPayload.string()});
        run({"/bin/bash", "-c", toolDigest, "tree_digest", (toolPayload / "VeltoMacAmbervale.app").string()});
        const double elapsed = seconds(Clock::now() - start);
        requireWholeBundle("tools", toolPayload);
        fs::remove_all(toolPayload);
        return elapsed;
    };
    std::printf("archive: %.1f MB\n", static_cast<double>(fs::file_size(zip)) / 1e6);
    ours();  // the archive in the page cache for both
    tools();
    // Rounds alternate between the two sides and the medians are compared,
    // so a burst of load elsewhere on the machine lands on both.
    std::vector<double> ourTimes;
    std::vector<double> toolTimes;
    for (int round = 0; round < kRounds; ++round) {
        ourTimes.push_back(ours());
        toolTimes.push_back(tools());
    }
    const double ourTime = median(ourTimes);
    const double toolTime = median(toolTimes);
    std::printf("%-28s %10s %10s %8s\n", "verify + unpack + digest", "ours s", "tools s", "ratio");
    std::printf("%-28s %10.3f %10.3f %8.2f\n", "2000 files, 200 MB unpacked", ourTime, toolTime, ourTime / toolTime);
    fs::remove_all(root);
    return 0;
}
