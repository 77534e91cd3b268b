#include "proxy-helper/ProxyHelperApprover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/AtomicFile.hpp"
#include "platform/ProcessRunner.hpp"
#include "protocol/proxy/VeltoProxyHelperConstants.hpp"
#include "proxy-helper/ProxyHelperAllowList.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
namespace C = VeltoProxyHelperConstants;

std::string readBundleFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void requireRootFolder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error(folder.string() + " is not a folder only root can write");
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

void ProxyHelperApprover::copyPrograms() const {
    std::error_code ignored;
    fs::create_directories(paths_.approvedFolder, ignored);
    ::chmod(paths_.approvedFolder.c_str(), 0755);
    requireRootFolder(paths_.approvedFolder);
    for (const char* name : {C::networksetupName, C::scutilName, C::helperName})
        AtomicFile::write(paths_.approvedFolder / name, readBundleFile(paths_.bundleHelperFolder / name), 0755);
}

void ProxyHelperApprover::installUnits() const {
    const fs::path helper = paths_.approvedFolder / C::helperName;
    for (const char* name : {C::socketUnitName, C::serviceUnitName})
        AtomicFile::write(paths_.unitFolder / name, unitText(readBundleFile(paths_.bundleUnitFolder / name), helper), 0644);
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
    copyPrograms();
    installUnits();
    ProxyHelperAllowList(paths_.allowList).add(uid);
    start();
}

}  // namespace velto
