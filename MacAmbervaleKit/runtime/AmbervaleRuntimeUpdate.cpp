// The update check, the owner's answers to the prompt and the install.

#include <charconv>
#include <chrono>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleUpdateSite.hpp"
#include "protocol/wire/AmbervaleBundleInfo.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr const char* kLastCheckAtKey = "ambervaleUpdate.lastCheckAt";
constexpr const char* kSkippedBuildKey = "ambervaleUpdate.skippedBuild";
constexpr double kAutomaticCheckInterval = 43200;  // 12 hours
constexpr std::size_t kNotesLimit = 600;

void logUpdate(const std::string& message) { AmbervaleFileLogger::logLine(message, "update"); }

// A decimal integer with an optional leading sign and nothing else.
std::optional<std::int64_t> decimalInteger(const std::string& text) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return negative ? -value : value;
}

// The owner reads at most 600 characters as people count them (a flag or
// an accented letter is one), never a cut multi-byte sequence.
std::string promptNotes(const std::string& notes) {
    std::string shown = notes;
    if (UnicodeText::characterCount(shown) > kNotesLimit) shown = UnicodeText::characterPrefix(shown, kNotesLimit) + "…";
    if (shown.empty()) shown = "A newer Mac Ambervale is available on " + AmbervaleUpdateSite::name() + ".";
    return shown;
}

double secondsSince1970(const Clock& clock) {
    return std::chrono::duration<double>(clock.date().time_since_epoch()).count();
}

// xdg-open may wait for the browser; the arguments live in the coroutine's frame.
boost::asio::awaitable<void> openOnWorker(std::function<void(const std::string&)> open, std::string address) {
    try {
        auto awaited = BlockingWork::run([open, address] { open(address); });
        co_await std::move(awaited);
    } catch (const std::exception& error) {
        logUpdate(std::string("could not open the download page: ") + error.what());
    }
}

}  // namespace

std::string AmbervaleRuntime::appVersion() const {
    return AmbervaleBundleInfo::main().text("CFBundleShortVersionString").value_or("0");
}

std::int64_t AmbervaleRuntime::appBuild() const {
    const auto text = AmbervaleBundleInfo::main().text("CFBundleVersion");
    return text ? decimalInteger(*text).value_or(0) : 0;
}

boost::asio::awaitable<void> AmbervaleRuntime::checkForUpdates(bool userInitiated) {
    auto self = shared_from_this();
    if (updateCheckBusy.value()) co_return;
    if (!userInitiated) {
        const double lastCheckAt = defaults_->number(kLastCheckAtKey).value_or(0);
        if (lastCheckAt > 0 && secondsSince1970(*env_.clock) - lastCheckAt < kAutomaticCheckInterval &&
            !updatePrompt.value()) {
            co_return;
        }
    }
    updateCheckBusy.set(true);
    std::optional<CloudAmbervaleRelease> release;
    try {
        release = co_await env_.cloud->latestRelease();
    } catch (const std::exception& error) {
        updateCheckStatus.set(std::string("Could not check for updates: ") + error.what());
        if (userInitiated) logUpdate(std::string("update check failed: ") + error.what());
        updateCheckBusy.set(false);
        co_return;
    }
    if (!release) {
        updateCheckStatus.set("No hosted release on " + AmbervaleUpdateSite::name() + " yet.");
        if (userInitiated) updatePrompt.set(std::nullopt);
        updateCheckBusy.set(false);
        co_return;
    }
    storeSetting(kLastCheckAtKey, [&] { defaults_->setNumber(kLastCheckAtKey, secondsSince1970(*env_.clock)); });
    const std::int64_t current = appBuild();
    const std::int64_t newest = release->buildNumber();
    const std::int64_t skipped = defaults_->integer(kSkippedBuildKey).value_or(0);
    const std::string named = release->version + " (build " + release->build + ")";
    if (current < newest) {
        if (userInitiated || newest != skipped) {
            updatePrompt.set(AmbervaleUpdatePrompt{release->version, release->build,
                                                   promptNotes(release->localizedNotes()),
                                                   release->resolvedDownloadURL()});
            updateCheckStatus.set("Update available: " + named + ".");
        } else {
            updateCheckStatus.set("Update " + named + " skipped.");
        }
    } else {
        updateCheckStatus.set("You're on the latest (" + appVersion() + " build " + std::to_string(appBuild()) + ").");
        updatePrompt.set(std::nullopt);
    }
    updateCheckBusy.set(false);
}

void AmbervaleRuntime::skipUpdate(bool skipBuild) {
    if (skipBuild) {
        const std::string build = updatePrompt.value() ? updatePrompt.value()->build : "";
        if (const auto number = decimalInteger(build)) {
            storeSetting(kSkippedBuildKey, [&] { defaults_->setInteger(kSkippedBuildKey, *number); });
            updateCheckStatus.set("Skipped build " + std::to_string(*number) + ". You'll be notified for newer builds.");
        }
    }
    updatePrompt.set(std::nullopt);
}

void AmbervaleRuntime::openAddress(std::string address) {
    // A release's address comes from the cloud: only a web page reaches the
    // browser, and anything else shows the download page instead.
    const std::string target = AmbervaleUpdateSite::browsableAddress(address).value_or(AmbervaleUpdateSite::downloadPage());
    if (!env_.openURL) return;
    spawn([open = env_.openURL, target](AmbervaleRuntime&) { return openOnWorker(open, target); });
}

void AmbervaleRuntime::openUpdateDownload() {
    if (updatePrompt.value()) {
        openAddress(updatePrompt.value()->downloadURL);
        updatePrompt.set(std::nullopt);
    } else {
        openAddress(AmbervaleUpdateSite::downloadPage());
    }
}

boost::asio::awaitable<void> AmbervaleRuntime::installUpdate() {
    auto self = shared_from_this();
    if (updateInstalling.value()) co_return;
    std::optional<CloudAmbervaleRelease> release;
    try {
        release = co_await env_.cloud->latestRelease();
    } catch (const std::exception&) {
        release.reset();
    }
    if (!release || appBuild() >= release->buildNumber() || !env_.updater) {
        updateCheckStatus.set("Nada para atualizar.");
        co_return;
    }
    const auto updater = env_.updater;
    updateInstalling.set(true);
    updateError.set(std::nullopt);
    updateProgress.set("Baixando " + release->version + " (build " + release->build + ")…");
    auto fail = [this](const std::string& description) {
        updateError.set(description);
        updateProgress.set(std::nullopt);
        logUpdate("update failed: " + description);
    };
    IAmbervaleUpdater::StagedUpdate staged;
    try {
        staged = co_await updater->downloadAndStage(*release, env_.cloud);
    } catch (const std::exception& error) {
        fail(error.what());
        updateInstalling.set(false);
        co_return;
    }
    updateProgress.set("Instalando e reiniciando…");
    logUpdate("update staged version=" + release->version + " build=" + release->build +
              " sha=" + staged.sha256.substr(0, 12));
    try {
        updater->launchInstaller(staged);
        updater->log("app saindo para instalar " + release->version + " (" + release->build +
                     "); script vai trocar o bundle");
        if (env_.terminate) env_.terminate();
    } catch (const std::exception& error) {
        fail(error.what());
    }
    updateInstalling.set(false);
}

}  // namespace velto
