#include "MacAmbervaleKit/proxy/AmbervaleProxyHelper.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/LogCategories.hpp"
#include "MacAmbervaleKit/proxy/ProxyHelperAvailability.hpp"
#include "platform/AppFolders.hpp"
#include "platform/AtomicFile.hpp"
#include "protocol/proxy/AmbervaleSystemProxy.hpp"
#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "protocol/wire/AmbervaleFraming.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace C = VeltoProxyHelperConstants;
using Known = ProxyHelperApprovalStatus::Known;
using Call = ProxyHelperWire::Call;

// Whether path exists; errors other than "missing" are the state's errno.
bool exists(const fs::path& path, int& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) error = errno;
    return false;
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether both files can be read and hold the same bytes. Read in pieces:
// the helper is a whole program, and this runs on every status check.
bool sameContents(const fs::path& first, const fs::path& second) {
    std::error_code error;
    const auto size = fs::file_size(first, error);
    if (error || fs::file_size(second, error) != size || error) return false;
    std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
    if (!a || !b) return false;
    std::array<char, 64 * 1024> pieceA{}, pieceB{};
    while (a && b) {
        a.read(pieceA.data(), pieceA.size());
        b.read(pieceB.data(), pieceB.size());
        if (a.gcount() != b.gcount() || std::memcmp(pieceA.data(), pieceB.data(), a.gcount()) != 0) return false;
    }
    return a.eof() && b.eof();
}

bool listsUid(const std::string& text, uid_t uid) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line == "allow-uid " + std::to_string(uid)) return true;
    return false;
}

// Connects and proves the server is the helper: its folder writable only by
// the server's account and the peer running as that account.
int connectToHelper(const AmbervaleProxyHelper::Locations& at, std::string& reason) {
    struct stat st {};
    const fs::path folder = at.socketPath.parent_path();
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != at.serverUid ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        reason = "socket folder " + folder.string() + " is not root's alone";
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (at.socketPath.string().size() >= sizeof address.sun_path) {
        reason = "socket path too long";
        return -1;
    }
    std::strcpy(address.sun_path, at.socketPath.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != at.serverUid) {
        reason = "the server is not root's (uid=" + std::to_string(peer.uid) + ")";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string describeAvailability(const AmbervaleProxyHelper::Availability& availability) {
    return ProxyHelperAvailability::description(availability);
}

}  // namespace

AmbervaleProxyHelper::Locations AmbervaleProxyHelper::Locations::standard(const fs::path& bundle) {
    Locations at;
    at.bundle = bundle;
    at.requestFile = AppFolders::applicationFolder() / "proxy-helper.request";
    at.allowList = C::allowListPath;
    at.socketPath = C::socketPath();
    at.approvedHelper = fs::path(C::approvedFolder) / C::helperName;
    at.serverUid = 0;
    at.uid = ::getuid();
    return at;
}

fs::path AmbervaleProxyHelper::Locations::runningBundle() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path().parent_path();
}

// --- Pending -----------------------------------------------------------------

AmbervaleProxyHelper::Pending::Pending(int fd) : fd_(fd) {}

AmbervaleProxyHelper::Pending::~Pending() {
    if (fd_ >= 0) ::close(fd_);
}

void AmbervaleProxyHelper::Pending::resolve(bool ok, const std::string& json) {
    std::lock_guard guard(lock_);
    if (!json_.empty()) return;
    ok_ = ok;
    json_ = json;
}

void AmbervaleProxyHelper::Pending::fail(const std::string& reason) {
    resolve(false, Json{{"ok", false}, {"detail", std::string(communicationFailurePrefix) + reason}}.dump());
}

std::optional<ProxyHelperReply> AmbervaleProxyHelper::Pending::wait(double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    Bytes buffer;
    bool timedOut = false;
    while (fd_ >= 0) {
        if (auto frame = AmbervaleFraming::nextFrame(buffer)) {
            try {
                const auto response = ProxyHelperWire::Response::fromJSON(Json::parse(std::string(frame->begin(), frame->end())));
                resolve(response.ok, response.reply);
            } catch (const std::exception&) {
                fail("unreadable response");
            }
            break;
        }
        if (AmbervaleFraming::announcedLength(buffer).value_or(0) > 1u << 20) {
            fail("response too large");
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            timedOut = true;
            break;
        }
        std::uint8_t chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            fail(n == 0 ? "connection closed before a reply" : std::strerror(errno));
            break;
        }
        buffer.insert(buffer.end(), chunk, chunk + n);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::lock_guard guard(lock_);
    if (timedOut && json_.empty()) return std::nullopt;
    return ProxyHelperReply::decode(json_);
}

// --- registration and availability -------------------------------------------

AmbervaleProxyHelper::AmbervaleProxyHelper(Locations locations, std::shared_ptr<IUserNotifications> notifications,
                                           Sleep sleep)
    : locations_(std::move(locations)), notifications_(std::move(notifications)), sleep_(std::move(sleep)) {
    if (!sleep_) sleep_ = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
}

bool AmbervaleProxyHelper::helperInBundle() const {
    const fs::path helper = locations_.bundle / C::bundleHelperFolder / C::helperName;
    const fs::path units = locations_.bundle / C::bundleUnitFolder;
    std::error_code error;
    return fs::is_regular_file(helper, error) && fs::is_regular_file(units / C::socketUnitName, error) &&
           fs::is_regular_file(units / C::serviceUnitName, error);
}

AmbervaleProxyHelper::Availability AmbervaleProxyHelper::availability() const {
    if (!helperInBundle()) return Known::notFound;
    int error = 0;
    const bool requested = exists(locations_.requestFile, error);
    if (error) return ProxyHelperApprovalStatus::Unknown{"status " + std::to_string(error)};
    if (!requested) return Known::notRegistered;
    const auto allowList = readFile(locations_.allowList);
    const bool listed = locations_.uid == 0 || (allowList && listsUid(*allowList, locations_.uid));
    const bool socketUp = exists(locations_.socketPath, error);
    if (error) return ProxyHelperApprovalStatus::Unknown{"status " + std::to_string(error)};
    // After an update the bundle's helper differs from the approved copy
    // until an administrator approves again.
    const bool approvedIsBundled =
        sameContents(locations_.approvedHelper, locations_.bundle / C::bundleHelperFolder / C::helperName);
    if (!listed || !socketUp || !approvedIsBundled) return Known::requiresApproval;
    return Known::ready;
}

AmbervaleProxyHelper::RegistrationOutcome AmbervaleProxyHelper::register_() {
    std::optional<std::string> registrationText;
    try {
        fs::create_directories(locations_.requestFile.parent_path());
        AtomicFile::write(locations_.requestFile,
                          "uid=" + std::to_string(locations_.uid) + "\nbundle=" + locations_.bundle.string() + "\n", 0600);
    } catch (const std::exception& error) {
        registrationText = error.what();
    }
    const auto now = availability();
    if (ProxyHelperAvailability::is(now, Known::ready) || ProxyHelperAvailability::is(now, Known::requiresApproval)) {
        logProxy("proxy helper registrado status=" + describeAvailability(now) +
                (registrationText ? " (SMAppService relatou: " + *registrationText + ")" : ""));
        return {now, std::nullopt};
    }
    const std::string error = registrationText.value_or("registro não alterou o estado (" + describeAvailability(now) + ")");
    logProxy("proxy helper register falhou: " + error);
    return {now, error};
}

AmbervaleProxyHelper::Availability AmbervaleProxyHelper::unregister() {
    std::error_code ignored;
    fs::remove(locations_.requestFile, ignored);
    return availability();
}

std::string AmbervaleProxyHelper::approvalCommand() const { return approvalCommand(locations_); }

std::string AmbervaleProxyHelper::approvalCommand(const Locations& at) {
    return "sudo " + (at.bundle / C::bundleHelperFolder / C::helperName).string() + " --approve " +
           std::to_string(at.uid);
}

bool AmbervaleProxyHelper::openLoginItems() {
    if (notifications_)
        notifications_->post(UserNotification{"proxy-helper-approval", "Allow the system proxy helper",
                                              "An administrator approves it with: " + approvalCommand(), false});
    logProxy("proxy helper: comando de aprovação mostrado: " + approvalCommand());
    return true;
}

// --- calls -------------------------------------------------------------------

std::shared_ptr<AmbervaleProxyHelper::Pending> AmbervaleProxyHelper::send(const ProxyHelperWire::Request& request) {
    if (!ProxyHelperAvailability::is(availability(), Known::ready)) return nullptr;
    std::string reason;
    const int fd = connectToHelper(locations_, reason);
    auto pending = std::make_shared<Pending>(fd);
    if (fd < 0) {
        pending->fail(reason);
        return pending;
    }
    // The helper answers a peer it refuses before reading the request and
    // hangs up, so the send can fail while that answer waits to be read:
    // the wait reads it, or reports the hang-up.
    if (!sendAll(fd, AmbervaleFraming::encode(request))) ::shutdown(fd, SHUT_WR);
    return pending;
}

namespace {
ProxyHelperWire::Request plain(Call call) {
    ProxyHelperWire::Request request;
    request.call = call;
    return request;
}
}  // namespace

std::shared_ptr<AmbervaleProxyHelper::Pending> AmbervaleProxyHelper::sendStatus() { return send(plain(Call::status)); }
std::shared_ptr<AmbervaleProxyHelper::Pending> AmbervaleProxyHelper::sendReload() { return send(plain(Call::reload)); }
std::shared_ptr<AmbervaleProxyHelper::Pending> AmbervaleProxyHelper::sendClearPAC() {
    return send(plain(Call::clearPAC));
}

std::shared_ptr<AmbervaleProxyHelper::Pending> AmbervaleProxyHelper::sendSetPAC(const std::string& url) {
    auto request = plain(Call::setPAC);
    request.url = url;
    return send(request);
}

std::shared_ptr<AmbervaleProxyHelper::Pending> AmbervaleProxyHelper::sendSetHTTP(const std::string& host,
                                                                                 std::int64_t port,
                                                                                 const std::vector<std::string>& bypass) {
    auto request = plain(Call::setHTTP);
    request.host = host;
    request.port = port;
    request.bypass = bypass;
    return send(request);
}

namespace {
std::optional<ProxyHelperReply> waitFor(const std::shared_ptr<AmbervaleProxyHelper::Pending>& pending, double timeout) {
    return pending ? pending->wait(timeout) : std::nullopt;
}
}  // namespace

std::optional<ProxyHelperReply> AmbervaleProxyHelper::status(double t) { return waitFor(sendStatus(), t); }
std::optional<ProxyHelperReply> AmbervaleProxyHelper::reload(double t) { return waitFor(sendReload(), t); }
std::optional<ProxyHelperReply> AmbervaleProxyHelper::clearPAC(double t) { return waitFor(sendClearPAC(), t); }
std::optional<ProxyHelperReply> AmbervaleProxyHelper::setPAC(const std::string& url, double t) {
    return waitFor(sendSetPAC(url), t);
}
std::optional<ProxyHelperReply> AmbervaleProxyHelper::setHTTP(const std::string& host, std::int64_t port,
                                                              const std::optional<std::vector<std::string>>& bypass,
                                                              double t) {
    return waitFor(sendSetHTTP(host, port, AmbervaleSystemProxy::normalizedBypass(bypass)), t);
}

bool AmbervaleProxyHelper::isCommunicationFailure(const std::string& detail) {
    if (detail.empty()) return false;
    const std::string lower = UnicodeText::lowercased(detail);
    return lower.find("couldn't communicate with a helper") != std::string::npos ||
           lower.find("couldn’t communicate with a helper") != std::string::npos;
}

AmbervaleProxyHelper::Currency AmbervaleProxyHelper::currency(double timeout) {
    if (!ProxyHelperAvailability::is(availability(), Known::ready)) return {Currency::Kind::unavailable, std::nullopt};
    auto pending = sendStatus();
    if (!pending) return {Currency::Kind::stale, std::nullopt};
    const auto reply = pending->wait(timeout);
    if (!reply) return {Currency::Kind::stale, std::nullopt};
    if (isCommunicationFailure(reply->detail) || !reply->protocolVersion ||
        *reply->protocolVersion < C::protocolVersion)
        return {Currency::Kind::stale, reply->protocolVersion};
    return {Currency::Kind::current, reply->protocolVersion};
}

AmbervaleProxyHelper::RegistrationOutcome AmbervaleProxyHelper::reloadDaemon() {
    logProxy("proxy helper reloadDaemon início");
    std::string message = "proxy helper reload soft indisponível — bounce duro";
    if (ProxyHelperAvailability::is(availability(), Known::ready)) {
        const auto reply = reload(5);
        if (reply && reply->ok) {
            sleep_(0.8);
            const auto now = currency(5);
            if (now.kind == Currency::Kind::current) {
                logProxy("proxy helper reload soft ok protocolVersion=" + std::to_string(now.version.value_or(0)));
                return {availability(), std::nullopt};
            }
            message = "proxy helper reload soft insuficiente — bounce duro";
        }
    }
    logProxy(message);
    unregister();
    sleep_(0.6);
    const auto outcome = register_();
    logProxy("proxy helper reload duro status=" + describeAvailability(outcome.availability) +
            " err=" + outcome.error.value_or("-"));
    return outcome;
}

}  // namespace velto
