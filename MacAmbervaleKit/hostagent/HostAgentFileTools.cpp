#include "MacAmbervaleKit/hostagent/HostAgentFileTools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "MacAmbervaleKit/files/FileSystemError.hpp"
#include "MacAmbervaleKit/files/PathJail.hpp"
#include "MacAmbervaleKit/files/RootDirectory.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentWorkspacePath.hpp"
#include "platform/TeammateSandbox.hpp"
#include "platform/ThreadFileIdentity.hpp"
#include "protocol/wire/JSONText.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UUIDString.hpp"

namespace velto::HostAgentFileTools {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultReadLimit = 200000;
constexpr std::int64_t kSmallestReadLimit = 1000;
constexpr std::int64_t kLargestReadLimit = 500000;

HostAgentToolResult toolRefusal(const std::string& text) { return {text, true}; }

[[noreturn]] void fail() { throw FileSystemError(errno); }

// A resolved path, opened from an allowed root that holds it.
struct Located {
    RootDirectory root;
    fs::path relative;  // empty for the root itself
};

fs::path relativeTo(const fs::path& resolved, const fs::path& root) {
    const fs::path relative = resolved.lexically_relative(root);
    return relative == "." ? fs::path() : relative;
}

// The innermost root holding the path; the path may be that root.
Located locate(const fs::path& resolved, const HostAgentToolContext& context) {
    const fs::path root = HostAgentWorkspacePath::rootHolding(resolved, context);
    return Located{RootDirectory(root), relativeTo(resolved, root)};
}

// The innermost root strictly above the path, for calls that act on the
// entry itself (rename, unlink): a root has no name inside itself.
Located locateEntry(const fs::path& resolved, const HostAgentToolContext& context) {
    std::optional<fs::path> best;
    for (const auto& root : HostAgentWorkspacePath::allowedRoots(context)) {
        if (root == resolved || !PathJail::isInside(resolved, root)) continue;
        if (!best || root.native().size() > best->native().size()) best = root;
    }
    if (!best) throw FileSystemError(EBUSY);
    return Located{RootDirectory(*best), relativeTo(resolved, *best)};
}

// A teammate's job works on its files with the teammate account's rights when
// the host runs as root, as its terminal does: what it makes is the
// account's, and root's own files stay closed to it. Taken once the roots
// are open (the way to them is the host's).
std::optional<ThreadFileIdentity::Identity> fileIdentityOf(const HostAgentToolContext& context) {
    if (!context.tenantUserId) return std::nullopt;
    const auto account = TeammateSandbox::account();
    if (!account) return std::nullopt;
    return ThreadFileIdentity::Identity{account->uid, account->gid};
}

bool sameResolved(const fs::path& resolved, const fs::path& other) {
    return resolved == PathJail::resolvingLinks(PathJail::standardize(other));
}

bool isSharedRoot(const fs::path& resolved, const HostAgentToolContext& context) {
    return context.teamSharedRoot && sameResolved(resolved, *context.teamSharedRoot);
}

void writeAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail();
        done += static_cast<std::size_t>(n);
    }
}

// Through a temporary file beside the target, so a reader never sees half a
// file; a replaced file keeps its permission bits.
void replaceAtomically(const Located& at, const std::string& bytes) {
    if (at.relative.empty()) throw FileSystemError(EISDIR);
    auto [folder, name] = at.root.openParent(at.relative);
    struct stat existing {};
    const bool replacing = ::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    const std::string temporary = "." + name + "." + randomUUIDString() + ".tmp";
    UniqueFd file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) fail();
    try {
        if (replacing && S_ISREG(existing.st_mode) && ::fchmod(file.get(), existing.st_mode & 07777) != 0) fail();
        writeAll(file.get(), bytes);
        if (::fsync(file.get()) != 0) fail();
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) fail();
    } catch (...) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw;
    }
}

std::vector<std::string> entryNames(UniqueFd folder) {
    DIR* stream = ::fdopendir(folder.get());
    if (!stream) fail();
    folder.release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

// Removes a name below an open folder, a folder with everything in it;
// links are removed, never followed.
void removeTree(int parent, const std::string& name) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail();
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0) fail();
        return;
    }
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) fail();
    const int fd = folder.get();
    UniqueFd listing(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!listing) fail();
    for (const auto& child : entryNames(std::move(listing))) removeTree(fd, child);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) fail();
}

void moveEntry(const Located& from, const Located& to, const fs::path& source, const fs::path& destination) {
    auto [fromFolder, fromName] = from.root.openParent(from.relative);
    auto [toFolder, toName] = to.root.openParent(to.relative);
    if (::syscall(SYS_renameat2, fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str(),
                  RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EXDEV) fail();
    // Another file system: copy, then remove the original.
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error))) throw FileSystemError(EEXIST);
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (error) throw FileSystemError(error.value());
    removeTree(fromFolder.get(), fromName);
}

}  // namespace

HostAgentToolResult listDir(const HostAgentArguments& arguments, const HostAgentToolContext& context) {
    const fs::path resolved = HostAgentWorkspacePath::resolve(arguments.text("path", "."), context, false);
    const Located at = locate(resolved, context);
    const ThreadFileIdentity identity(fileIdentityOf(context));
    auto names = entryNames(at.root.open(at.relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (names.empty()) return {"(empty)", false};
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : "\n") + name;
    return {text, false};
}

HostAgentToolResult readFile(const HostAgentArguments& arguments, const HostAgentToolContext& context) {
    const auto limit = static_cast<std::size_t>(std::clamp(arguments.wholeNumber("max_bytes", kDefaultReadLimit),
                                                           kSmallestReadLimit, kLargestReadLimit));
    const fs::path resolved = HostAgentWorkspacePath::resolve(arguments.text("path"), context, false);
    const Located at = locate(resolved, context);
    const ThreadFileIdentity identity(fileIdentityOf(context));
    UniqueFd file = at.root.open(at.relative, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) fail();
    std::string bytes(limit, '\0');
    std::size_t held = 0;
    while (held < limit) {
        const ssize_t n = ::read(file.get(), bytes.data() + held, limit - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail();
        if (n == 0) break;
        held += static_cast<std::size_t>(n);
    }
    bytes.resize(held);
    // A cut inside a multi-byte character is moved back to the character's start.
    if (static_cast<std::size_t>(info.st_size) > held) bytes.resize(withoutCutCharacterAtEnd(bytes).size());
    if (!isValidUTF8(bytes)) return toolRefusal("Binary or non-UTF8 file (" + std::to_string(info.st_size) + " bytes)");
    return {bytes, false};
}

HostAgentToolResult writeFile(const HostAgentArguments& arguments, const HostAgentToolContext& context) {
    const std::string path = arguments.text("path");
    const std::string content = arguments.text("content");
    const fs::path resolved = HostAgentWorkspacePath::resolve(path, context, true);
    const Located at = locate(resolved, context);
    const ThreadFileIdentity identity(fileIdentityOf(context));
    if (at.relative.has_parent_path()) at.root.makeDirectories(at.relative.parent_path(), 0755);
    replaceAtomically(at, content);
    return {"Wrote " + std::to_string(content.size()) + " bytes to " + path, false};
}

HostAgentToolResult createDir(const HostAgentArguments& arguments, const HostAgentToolContext& context) {
    const fs::path resolved = HostAgentWorkspacePath::resolve(arguments.text("path"), context, true);
    const Located at = locate(resolved, context);
    const ThreadFileIdentity identity(fileIdentityOf(context));
    if (!at.relative.empty()) at.root.makeDirectories(at.relative, 0755);
    return {"Created " + resolved.string(), false};
}

HostAgentToolResult movePath(const HostAgentArguments& arguments, const HostAgentToolContext& context) {
    const fs::path source = HostAgentWorkspacePath::resolve(arguments.text("from"), context, false);
    const fs::path destination = HostAgentWorkspacePath::resolve(arguments.text("to"), context, true);
    if (isSharedRoot(source, context) || isSharedRoot(destination, context)) {
        return toolRefusal("Refusing to move the shared /Shared folder");
    }
    const Located to = locateEntry(destination, context);
    const Located from = locateEntry(source, context);
    const ThreadFileIdentity identity(fileIdentityOf(context));
    if (to.relative.has_parent_path()) to.root.makeDirectories(to.relative.parent_path(), 0755);
    moveEntry(from, to, source, destination);
    return {"Moved " + source.filename().string() + " → " + destination.string(), false};
}

HostAgentToolResult deletePath(const HostAgentArguments& arguments, const HostAgentToolContext& context) {
    const fs::path resolved = HostAgentWorkspacePath::resolve(arguments.text("path"), context, false);
    if (sameResolved(resolved, context.workspaceRoot)) return toolRefusal("Refusing to delete the workspace root");
    if (isSharedRoot(resolved, context)) return toolRefusal("Refusing to delete the shared /Shared folder");
    // "..", the projects root or a teammate's root would take every project with it.
    const auto roots = HostAgentWorkspacePath::allowedRoots(context);
    if (std::find(roots.begin(), roots.end(), resolved) != roots.end()) {
        return toolRefusal("Refusing to delete an allowed root");
    }
    const Located at = locateEntry(resolved, context);
    const ThreadFileIdentity identity(fileIdentityOf(context));
    auto [folder, name] = at.root.openParent(at.relative);
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail();
    if (S_ISDIR(info.st_mode) && !arguments.flag("recursive")) {
        return toolRefusal("Directory delete requires recursive=true");
    }
    removeTree(folder.get(), name);
    return {"Deleted " + resolved.string(), false};
}

}  // namespace velto::HostAgentFileTools
