// Arbitrary bytes as an SFTP client sends them on an SSH channel, answered by
// the real session and delegate over a sandbox on disk. The first byte picks
// how the bytes are cut into deliveries (its low six bits) and whether team
// isolation is armed, which adds the team-shared root (its top bit).
//
// The channel is played the way libssh plays it: bytes the session did not
// take stay in the channel and are offered again ahead of newer ones, and the
// peer's window lets only so many reply bytes out per delivery, so the
// backlog limit and the held input are exercised too.
//
// The sandbox is a fresh folder of this process: the projects root, the
// temporary root (never the system's /tmp) and the shared root sit in it
// beside an "outside" folder the jail must never reach. Its contents are put
// back before every input, so nothing grows from one input to the next.
// Beyond a crash, an input fails when the outside folder changed, when the
// outside secret shows up in a reply (and no file inside holds it), when the replies are not whole packets,
// or when the session does not end after the client's end of file.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "MacAmbervaleKit/files/PathJailRoots.hpp"
#include "MacAmbervaleKit/ssh/sftp/LocalSFTPDelegate.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPChannelSession.hpp"
#include "MacAmbervaleKit/ssh/sftp/SFTPProtocol.hpp"

using namespace velto;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecret = "outside-secret-5d1c0e7a";
// Small, so a few large reads already hold client bytes back.
constexpr std::size_t kBacklogLimit = 16 * 1024;
// Reply bytes the peer's window takes per delivery.
constexpr std::size_t kWindowPerDelivery = 32 * 1024;

void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Makes every folder below path searchable and writable again (an input may
// have taken the permissions away), then removes it.
void removeTree(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) {
        ::chmod(path.c_str(), 0700);
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
            removeTree(it->path());
        }
    }
    fs::remove_all(path, error);
}

class Sandbox {
public:
    Sandbox() {
        fs::create_directories(VELTO_FUZZ_SANDBOX_PARENT);
        std::string pattern = std::string(VELTO_FUZZ_SANDBOX_PARENT) + "/sftp-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        top_ = fs::path(pattern);
        fs::create_directories(outside());
        writeFile(outside() / "secret", kSecret);
    }
    ~Sandbox() { removeTree(top_); }

    fs::path projects() const { return top_ / "projects"; }
    fs::path temporary() const { return top_ / "tmp"; }
    fs::path shared() const { return top_ / "shared"; }
    fs::path outside() const { return top_ / "outside"; }

    // A small tree with a file, a folder, a link inside the roots and a link
    // that climbs out of them, in every root.
    void reset() const {
        for (const auto& root : {projects(), temporary(), shared()}) {
            removeTree(root);
            fs::create_directories(root / "dir");
            writeFile(root / "hello.txt", "hello\n");
            writeFile(root / "dir" / "inner.txt", std::string(3000, 'x'));
            fs::create_symlink("hello.txt", root / "link");
            fs::create_symlink("../outside/secret", root / "escape");
            fs::create_symlink(outside(), root / "out");
        }
    }

    // Nothing but the secret outside, the secret unchanged, and no new entry
    // beside the roots.
    bool intact() const {
        std::set<std::string> top;
        for (const auto& entry : fs::directory_iterator(top_)) top.insert(entry.path().filename().string());
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(outside())) out.insert(entry.path().filename().string());
        return top == std::set<std::string>{"projects", "tmp", "shared", "outside"} &&
               out == std::set<std::string>{"secret"} && readFile(outside() / "secret") == kSecret;
    }

    // Whether a file in the roots holds the secret: a client may have
    // written it there itself, piece by piece, and read it back.
    bool secretInsideRoots() const {
        std::error_code error;
        for (const auto& root : {projects(), temporary(), shared()}) {
            for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
                if (it->is_regular_file(error) && readFile(it->path()).find(kSecret) != std::string::npos) return true;
            }
        }
        return false;
    }

    PathJailRoots roots(bool isolationArmed) const {
        PathJailRoots roots;
        roots.projectsRoot = projects();
        roots.temporaryRoot = temporary();
        if (isolationArmed) roots.teamSharedRoot = shared();
        roots.isolationArmed = isolationArmed;
        return roots;
    }

private:
    fs::path top_;
};

const Sandbox& sandbox() {
    static const Sandbox instance;
    return instance;
}

std::uint32_t bigEndian32(std::string_view bytes) {
    return (std::uint32_t(std::uint8_t(bytes[0])) << 24) | (std::uint32_t(std::uint8_t(bytes[1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[2])) << 8) | std::uint32_t(std::uint8_t(bytes[3]));
}

// The replies are a run of whole packets, each with a type and an id.
bool wholePackets(std::string_view replies) {
    while (!replies.empty()) {
        if (replies.size() < 4) return false;
        const std::uint32_t length = bigEndian32(replies);
        if (length < 5 || length > replies.size() - 4) return false;
        replies.remove_prefix(4 + length);
    }
    return true;
}

// One SSH channel between the fuzzer, as the client, and the session.
struct Channel {
    std::string held;  // client bytes the session has not taken yet
    std::string replies;
    std::size_t window = 0;
    bool finished = false;

    SFTPChannelSession::Carrier carrier() {
        return {[this](const char* data, std::size_t size) {
                    const std::size_t count = size < window ? size : window;
                    replies.append(data, count);
                    window -= count;
                    return count;
                },
                [this](char* buffer, std::size_t size) {
                    const std::size_t count = size < held.size() ? size : held.size();
                    held.copy(buffer, count);
                    held.erase(0, count);
                    return count;
                },
                [this] { finished = true; }};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Sandbox& box = sandbox();
    box.reset();
    const std::size_t chunk = 1 + data[0] % 64;
    const bool isolationArmed = (data[0] & 0x80) != 0;
    const PathJailRoots roots = box.roots(isolationArmed);
    auto delegate = std::make_shared<const LocalSFTPDelegate>(
        roots.projectsRoot, [roots](const LocalSFTPDelegate::User&) { return roots; },
        [](const std::string&) {});
    Channel channel;
    {
        SFTPChannelSession session(delegate, std::string("fuzz"), channel.carrier(), kBacklogLimit);
        for (std::size_t offset = 1; offset < size; offset += chunk) {
            const std::size_t end = offset + chunk < size ? offset + chunk : size;
            channel.held.append(reinterpret_cast<const char*>(data + offset), end - offset);
            channel.window += kWindowPerDelivery;
            channel.held.erase(0, session.clientData(channel.held.data(), channel.held.size()));
            session.pump();
        }
        // The client ends its side and opens the window wide: everything
        // held must be answered and sent, and the session must end.
        channel.window = SIZE_MAX;
        session.clientEOF();
        session.pump();
        if (!channel.finished || !session.finished()) std::abort();
    }
    if (!wholePackets(channel.replies)) std::abort();
    if (channel.replies.find(kSecret) != std::string::npos && !box.secretInsideRoots()) std::abort();
    if (!box.intact()) std::abort();
    return 0;
}
