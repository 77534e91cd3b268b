#include "MacAmbervaleKit/device/AmbervaleSimulatorShot.hpp"

#include <stdlib.h>

#include <cctype>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

std::int64_t nowInMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A 0700 folder of this capture's own, so no other user can swap the file
// and two captures in the same millisecond never meet.
std::optional<fs::path> makePrivateFolder() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "velto-shot-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return fs::path(pattern);
}

std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> AmbervaleSimulatorShot::capture(std::string udid) const {
    const std::string trimmed = UnicodeText::trimmed(udid);
    if (trimmed.empty()) co_return std::nullopt;
    auto shoot = [shot = *this, trimmed] { return shot.captureNow(trimmed); };
    co_return co_await BlockingWork::run(std::move(shoot));
}

std::optional<std::string> AmbervaleSimulatorShot::captureNow(const std::string& udid) const {
    const auto started = SteadyClock::now();
    auto elapsed = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count());
    };
    // A udid the tool would read as an option is never handed to it.
    if (udid.front() == '-') {
        logMedia("simctl screenshot udid=" + LogLineText::clientText(udid) + " refused: must not start with \"-\"");
        return std::nullopt;
    }
    const auto folder = makePrivateFolder();
    if (!folder) {
        logMedia("simctl screenshot launch failed: no private folder for the file");
        return std::nullopt;
    }
    // The udid names the file only by its letters and digits: a slash in
    // what a client sent must not lead the file out of the private folder.
    std::string tag;
    for (char c : udid.substr(0, 8)) tag += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    const fs::path file = *folder / ("velto-sim-" + tag + "-" + std::to_string(nowInMilliseconds()) + ".png");
    int status = -1;
    try {
        ProcessRequest request;
        request.argv = {"xcrun", "simctl", "io", udid, "screenshot", file.string()};
        request.timeout = kToolTimeout;
        request.outputLimit = 64 * 1024;  // the tool's chatter is not kept
        const ProcessResult result = runner_->run(request);
        // A tool killed by a signal (its time-out among them) reads as the
        // shell reports it, 128 + the signal.
        status = result.terminationSignal ? 128 + *result.terminationSignal : result.exitCode;
    } catch (const std::exception& error) {
        logMedia(std::string("simctl screenshot launch failed: ") + error.what());
    }
    std::optional<std::string> png = status == 0 ? readWhole(file) : std::nullopt;
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    if (png && !png->empty()) {
        logMedia("simctl screenshot udid=" + LogLineText::clientText(udid) + " status=0 bytes=" + std::to_string(png->size()) +
                 " ms=" + elapsed());
        return png;
    }
    logMedia("simctl screenshot udid=" + LogLineText::clientText(udid) + " status=" + std::to_string(status) + " ms=" + elapsed() +
             " (no png)");
    return std::nullopt;
}

}  // namespace velto
