#include "proxy-helper/ProxyHelperApprover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/ProcessRunner.hpp"
#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "proxy-helper/ProxyHelperAllowList.hpp"
#include "proxy-helper/RootOwnedPath.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace C = VeltoProxyHelperConstants;

[[noreturn]] void fail(const fs::path& path, const std::string& step) {
    throw std::runtime_error(path.string() + ": " + step + ": " + std::strerror(errno));
}

// Everything from offset 0 of fd, by descriptor: the checked file itself,
// whatever its name points at by now.
std::string readAll(int fd, const fs::path& path) {
    std::string text;
    char chunk[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, "read");
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
}

// A file written under a temporary name in its final folder; it takes its
// final name only in commit(), and is removed when it never does.
class StagedFile {
public:
    StagedFile(const UniqueFd& folder, fs::path folderPath, std::string name, std::string_view data, mode_t mode)
        : folder_(folder.get()), path_(std::move(folderPath) / name), name_(std::move(name)) {
        for (int attempt = 0; !fd_; ++attempt) {
            temp_ = "." + name_ + ".approve-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
            fd_ = UniqueFd(::openat(folder_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd_ && (errno != EEXIST || attempt > 100)) {
                temp_.clear();
                fail(path_, "create a temporary file");
            }
        }
        if (::fchmod(fd_.get(), mode) != 0) fail(path_, "set mode");
        for (std::string_view left = data; !left.empty();) {
            const ssize_t n = ::write(fd_.get(), left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail(path_, "write");
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fsync(fd_.get()) != 0) fail(path_, "flush");
    }
    ~StagedFile() {
        if (!temp_.empty()) ::unlinkat(folder_, temp_.c_str(), 0);
    }
    StagedFile(StagedFile&&) = delete;

    void commit() {
        if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) fail(path_, "rename");
        temp_.clear();
    }

private:
    int folder_;
    fs::path path_;
    std::string name_;
    std::string temp_;
    UniqueFd fd_;
};

// A destination folder, made (0755) when missing, that only root can write
// from / down.
UniqueFd destinationFolder(const fs::path& folder, bool make) {
    if (make) {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        ::chmod(folder.c_str(), 0755);
    }
    return RootOwnedPath::openFolder(folder);
}

void run(const std::vector<std::string>& argv) {
    ProcessRequest request;
    request.argv = argv;
    request.timeout = std::chrono::seconds(20);
    const auto result = ProcessRunner::shared().run(request);
    if (!result.succeeded()) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + result.standardError);
}

}  // namespace

ProxyHelperApprover::ProxyHelperApprover(Paths paths) : paths_(std::move(paths)) {}

ProxyHelperApprover::Paths ProxyHelperApprover::standardPaths(const fs::path& selfPath) {
    const fs::path helperFolder = selfPath.parent_path();
    return Paths{helperFolder,      helperFolder.parent_path() / C::bundleUnitFolder,
                 C::approvedFolder, C::unitFolder,
                 C::allowListPath,  C::socketPath()};
}

std::string ProxyHelperApprover::unitText(const std::string& unitTemplate, const fs::path& helper) {
    std::string text = unitTemplate;
    const std::string marker = "@HELPER@";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + helper.string().size()))
        text.replace(at, marker.size(), helper.string());
    return text;
}

void ProxyHelperApprover::start() const {
    const fs::path helper = paths_.approvedFolder / C::helperName;
    if (fs::exists("/run/systemd/system")) {
        run({"systemctl", "daemon-reload"});
        // A running older copy stops; the socket starts the new one at the next call.
        run({"systemctl", "stop", C::serviceUnitName});
        run({"systemctl", "enable", "--now", C::socketUnitName});
        return;
    }
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        // A daemon: off the administrator's terminal and pipes, so the
        // approving command ends when its work is done.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
            if (null > 2) ::close(null);
        }
        const std::string path = helper.string(), socket = paths_.socketPath.string();
        ::execl(path.c_str(), path.c_str(), "--listen", socket.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
}

void ProxyHelperApprover::approve(uid_t uid) const {
    if (::geteuid() != 0) throw std::runtime_error("--approve must run as root (sudo)");
    install(uid);
    start();
}

void ProxyHelperApprover::install(uid_t uid) const {
    struct Copy {
        fs::path source;
        bool program;
    };
    std::vector<Copy> copies;
    for (const char* name : {C::networksetupName, C::scutilName, C::helperName})
        copies.push_back({paths_.bundleHelperFolder / name, true});
    for (const char* name : {C::socketUnitName, C::serviceUnitName})
        copies.push_back({paths_.bundleUnitFolder / name, false});

    // Every check comes before anything is written.
    std::vector<RootOwnedPath::File> sources;
    for (const auto& copy : copies) {
        sources.push_back(RootOwnedPath::openFile(copy.source));
        if (afterSourceChecked_) afterSourceChecked_(copy.source);
    }
    const UniqueFd approved = destinationFolder(paths_.approvedFolder, true);
    const UniqueFd units = destinationFolder(paths_.unitFolder, false);

    const fs::path helper = paths_.approvedFolder / C::helperName;
    std::vector<std::unique_ptr<StagedFile>> staged;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const std::string text = readAll(sources[i].fd.get(), copies[i].source);
        const std::string name = copies[i].source.filename().string();
        if (copies[i].program)
            staged.push_back(std::make_unique<StagedFile>(approved, paths_.approvedFolder, name, text, 0755));
        else
            staged.push_back(std::make_unique<StagedFile>(units, paths_.unitFolder, name, unitText(text, helper), 0644));
    }
    // A name that now points elsewhere was changed during the approval:
    // what was checked and copied is not what the bundle holds.
    for (std::size_t i = 0; i < copies.size(); ++i)
        if (!sources[i].stillNamed())
            throw std::runtime_error(copies[i].source.string() + " changed while it was being approved");

    for (auto& file : staged) file->commit();
    ::fsync(approved.get());
    ::fsync(units.get());
    ProxyHelperAllowList(paths_.allowList).add(uid);
}

}  // namespace velto
