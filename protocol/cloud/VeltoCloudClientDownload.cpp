#include "protocol/cloud/VeltoCloudClient.hpp"

#include <regex>

#include "protocol/cloud/CloudDownloadFile.hpp"
#include "protocol/cloud/SHA256Digest.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

constexpr auto kDownloadIdleTimeout = std::chrono::seconds(600);

// One plain file name: never empty, never hidden, never "." or "..", no
// separator, and short enough for any file system.
bool isPlainFileName(const std::string& name) {
    static const std::regex plain("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
    return std::regex_match(name, plain);
}

std::string expectedChecksum(const CloudAmbervaleRelease& release) {
    std::string hex = UnicodeText::lowercased(UnicodeText::trimmed(release.sha256));
    if (hex.empty()) throw CloudAPIError::decoding();
    return hex;
}

}  // namespace

std::optional<std::string> VeltoCloudClient::releaseDownloadURL(const std::string& text) {
    if (text.starts_with("http://") || text.starts_with("https://")) {
        if (!HTTPURL::parse(text)) return std::nullopt;
        return text;
    }
    const auto origin = HTTPURL::parse(defaultBaseURL);
    if (!origin) return std::nullopt;
    const auto resolved = origin->resolve(text);
    if (!resolved) return std::nullopt;
    return resolved->text;
}

std::string VeltoCloudClient::releaseFileName(const CloudAmbervaleRelease& release) {
    // The name comes from the service and is never trusted as a path.
    if (isPlainFileName(release.filename)) return release.filename;
    const std::string fromVersion = "VeltoMacAmbervale-" + release.version + ".zip";
    if (isPlainFileName(fromVersion)) return fromVersion;
    return "VeltoMacAmbervale-update.zip";
}

boost::asio::awaitable<std::filesystem::path> VeltoCloudClient::downloadRelease(CloudAmbervaleRelease release,
                                                                                std::filesystem::path folder) {
    if (!release.downloadUrl) throw CloudAPIError::notConfigured();
    const auto url = releaseDownloadURL(*release.downloadUrl);
    if (!url) throw CloudAPIError::notConfigured();
    requireSecureBaseURL(*url);
    // Checked before the transfer: without a checksum no archive is accepted.
    expectedChecksum(release);
    auto work = [](std::shared_ptr<VeltoCloudClient> self, std::string url, CloudAmbervaleRelease release,
                   std::filesystem::path folder) -> boost::asio::awaitable<std::filesystem::path> {
        auto stream = self->streamRelease(std::move(url), std::move(release), std::move(folder));
        co_return co_await std::move(stream);
    };
    auto onWorker = boost::asio::co_spawn(workers(), work(shared_from_this(), *url, std::move(release), std::move(folder)),
                                          boost::asio::use_awaitable);
    co_return co_await std::move(onWorker);
}

boost::asio::awaitable<std::string> VeltoCloudClient::downloadReleaseSignature(CloudAmbervaleRelease release) {
    auto fetch = downloadReleaseSidecar(std::move(release), ".sig", kReleaseSignatureLimit, "release signature");
    co_return co_await std::move(fetch);
}

boost::asio::awaitable<std::string> VeltoCloudClient::downloadReleaseManifest(CloudAmbervaleRelease release) {
    auto fetch = downloadReleaseSidecar(std::move(release), ".manifest", kReleaseManifestLimit, "release manifest");
    co_return co_await std::move(fetch);
}

boost::asio::awaitable<std::string> VeltoCloudClient::downloadReleaseSidecar(CloudAmbervaleRelease release,
                                                                             std::string suffix, std::size_t limit,
                                                                             std::string what) {
    if (!release.downloadUrl) throw CloudAPIError::notConfigured();
    const auto archive = releaseDownloadURL(*release.downloadUrl);
    if (!archive) throw CloudAPIError::notConfigured();
    const std::string url = *archive + suffix;
    if (!HTTPURL::parse(url)) throw CloudAPIError::notConfigured();
    requireSecureBaseURL(url);
    auto work = [](std::shared_ptr<VeltoCloudClient> self, std::string url, std::size_t limit,
                   std::string what) -> boost::asio::awaitable<std::string> {
        auto fetch = self->fetchReleaseSidecar(std::move(url), limit, std::move(what));
        co_return co_await std::move(fetch);
    };
    auto onWorker = boost::asio::co_spawn(workers(), work(shared_from_this(), url, limit, std::move(what)),
                                          boost::asio::use_awaitable);
    co_return co_await std::move(onWorker);
}

boost::asio::awaitable<std::string> VeltoCloudClient::fetchReleaseSidecar(std::string url, std::size_t limit,
                                                                           std::string what) const {
    HTTPRequest request;
    request.url = url;
    // Like the archive, its signature and manifest are public: the
    // session's token stays home.
    request.headers = {{"User-Agent", userAgent}};
    std::string body;
    bool tooLarge = false;
    const HTTPClient::BodySink sink = [&](const HTTPResponse& head, std::string_view piece) {
        if (head.status < 200 || head.status > 299) return true;
        if (body.size() + piece.size() > limit) {
            tooLarge = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    HTTPResponse reply;
    try {
        auto exchange = transfer(std::move(request), sink);
        reply = co_await std::move(exchange);
    } catch (const CloudAPIError&) {
        if (tooLarge) throw CloudAPIError::decoding();
        throw;
    }
    if (reply.status < 200 || reply.status > 299) throw CloudAPIError::http(reply.status, what);
    co_return body;
}

boost::asio::awaitable<std::filesystem::path> VeltoCloudClient::streamRelease(std::string url,
                                                                              CloudAmbervaleRelease release,
                                                                              std::filesystem::path folder) const {
    HTTPRequest request;
    request.url = url;
    request.headers = {{"User-Agent", userAgent}};
    request.idleTimeout = kDownloadIdleTimeout;

    CloudDownloadFile file(folder);
    SHA256Digest digest;
    bool writeFailed = false;
    // Only the final reply's body is the archive; redirect and error bodies
    // are dropped.
    const HTTPClient::BodySink sink = [&](const HTTPResponse& head, std::string_view piece) {
        if (head.status < 200 || head.status > 299) return true;
        digest.update(piece);
        writeFailed = !file.write(piece);
        return !writeFailed;
    };
    HTTPResponse reply;
    try {
        auto exchange = transfer(std::move(request), sink);
        reply = co_await std::move(exchange);
    } catch (const CloudAPIError&) {
        if (writeFailed) throw Error("CloudDownload", 1, "The release archive could not be written.");
        throw;
    }
    if (reply.status < 200 || reply.status > 299) throw CloudAPIError::http(reply.status, "release download");
    const std::string expected = expectedChecksum(release);
    const std::string actual = digest.finalHex();
    // The temporary file goes with `file`; an older archive stays untouched.
    if (actual != expected) throw CloudAPIError::checksumMismatch(expected, actual);
    const std::filesystem::path destination = folder / releaseFileName(release);
    file.commit(destination);
    co_return destination;
}

}  // namespace velto
