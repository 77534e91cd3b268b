#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velto::test {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A TCP socket bound to a port the system chooses on 127.0.0.1, and that
// port. Left unlistened, a connection to it is refused; listened on, the
// kernel completes connections it never accepts. Closed with the object.
class LoopbackPort {
public:
    LoopbackPort();
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    int socket() const { return socket_; }
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

// The whole content of a file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);
// The permission bits of a file (symbolic links followed), or 0 when it is missing.
mode_t modeOf(const std::filesystem::path& path);
// The text's lines without their line feeds; a last line without one counts.
std::vector<std::string> splitLines(const std::string& text);

// Lowers this process's soft descriptor limit to `soft` under the hard one,
// as a login hands it to the programs it starts; false where the hard limit
// is not above `soft`.
bool lowerSoftDescriptorLimit(unsigned long soft);
// A process's soft descriptor limit as /proc shows it ("1024", "unlimited").
std::string softDescriptorLimitOf(pid_t pid);

// This process's open descriptors by number and what they refer to
// ("socket:[1234]"), so a number freed and taken again by another open
// counts as new.
using DescriptorSet = std::set<std::pair<int, std::string>>;
DescriptorSet openDescriptors();

// A descriptor that is open now and was not in an earlier snapshot.
struct OpenedDescriptor {
    int fd;
    std::string target;
    bool closeOnExec;
};
// Descriptors of another thread that were closed again before they could be
// looked at are left out.
std::vector<OpenedDescriptor> descriptorsOpenedSince(const DescriptorSet& before);

}  // namespace velto::test
