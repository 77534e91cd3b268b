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
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "MacAmbervaleKit/isolation/TeammateLaunch.hpp"
#include "MacAmbervaleKit/isolation/TeammateProcessRunner.hpp"
#include "MacAmbervaleKit/isolation/TenantFolder.hpp"
#include "protocol/wire/UUIDString.hpp"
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

AmbervaleSimulatorShot::AmbervaleSimulatorShot(std::shared_ptr<IProcessRunner> teammateRunner,
                                               std::shared_ptr<const TenantFolder> tenantTmp)
    : runner_(teammateRunner.get()), ownedRunner_(std::move(teammateRunner)), tenantTmp_(std::move(tenantTmp)) {}

AmbervaleSimulatorShot AmbervaleSimulatorShot::forTeammate(std::shared_ptr<ITeamIsolation> isolation,
                                                           const std::string& userID, IProcessRunner& inner) {
    auto launch = std::make_shared<const TeammateLaunch>(TeammateLaunch::prepare(isolation, userID));
    std::shared_ptr<const TenantFolder> tmp;
    try {
        tmp = std::make_shared<const TenantFolder>(TenantFolder::make(isolation->ensureTenantRoot(userID), "tmp"));
    } catch (const std::exception& error) {
        throw TeammateSandboxError(std::string("teammate sandbox unavailable: its tmp folder cannot be opened: ") +
                                   error.what());
    }
    return AmbervaleSimulatorShot(std::make_shared<TeammateProcessRunner>(std::move(launch), inner), std::move(tmp));
}

boost::asio::awaitable<std::optional<std::string>> AmbervaleSimulatorShot::capture(std::string udid) const {
    const std::string trimmed = UnicodeText::trimmed(udid);
    if (trimmed.empty()) co_return std::nullopt;
    auto shoot = [shot = *this, trimmed] { return shot.captureNow(trimmed); };
    co_return co_await BlockingWork::runAlone(std::move(shoot));
}

int AmbervaleSimulatorShot::runTool(const std::string& udid, const std::string& file) const {
    try {
        ProcessRequest request;
        request.argv = {"xcrun", "simctl", "io", udid, "screenshot", file};
        request.timeout = kToolTimeout;
        request.outputLimit = 64 * 1024;  // the tool's chatter is not kept
        const ProcessResult result = runner_->run(request);
        // A tool killed by a signal (its time-out among them) reads as the
        // shell reports it, 128 + the signal.
        return result.terminationSignal ? 128 + *result.terminationSignal : result.exitCode;
    } catch (const std::exception& error) {
        logMedia(std::string("simctl screenshot launch failed: ") + error.what());
        return -1;
    }
}

// The teammate's tool writes where its sandbox can, its own tmp; the name is
// unguessable only so that two captures never meet: whatever the teammate
// puts there instead is read as a file of its own or not at all.
std::optional<std::string> AmbervaleSimulatorShot::captureInTenantTmp(const std::string& udid, const std::string& tag,
                                                                      int& status) const {
    const std::string name =
        "velto-sim-" + tag + "-" + std::to_string(nowInMilliseconds()) + "-" + randomUUIDString() + ".png";
    status = runTool(udid, (tenantTmp_->path() / name).string());
    std::optional<std::string> png = status == 0 ? tenantTmp_->read(name, kMaxTeammatePNG) : std::nullopt;
    try {
        tenantTmp_->remove(name);
    } catch (const std::exception&) {
        // Something the teammate made in its place is the teammate's to remove.
    }
    if (status == 0 && !png) logMedia("simctl screenshot udid=" + LogLineText::clientText(udid) +
                                      ": the teammate's file is missing, not a plain file or too large");
    return png;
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
    // The udid names the file only by its letters and digits: a slash in
    // what a client sent must not lead the file out of its folder.
    std::string tag;
    for (char c : udid.substr(0, 8)) tag += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::optional<std::string> png;
    int status = -1;
    if (tenantTmp_) {
        png = captureInTenantTmp(udid, tag, status);
    } else {
        const auto folder = makePrivateFolder();
        if (!folder) {
            logMedia("simctl screenshot launch failed: no private folder for the file");
            return std::nullopt;
        }
        const fs::path file = *folder / ("velto-sim-" + tag + "-" + std::to_string(nowInMilliseconds()) + ".png");
        status = runTool(udid, file.string());
        png = status == 0 ? readWhole(file) : std::nullopt;
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
    }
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
