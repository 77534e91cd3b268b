#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velto {

// Keeps a file the host could not read under another name, so that a new one
// can be written without losing the old text: "<name>.corrupt-<stamp>" in the
// same folder. Used by every store of the host's own (tool documents, the SSH
// host key, the isolation tickets) so a damaged file is never replaced
// silently.
namespace DamagedFileAside {

// Which file a name stood for when it was read: a writer that replaces the
// file meanwhile puts another file under the name.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of what the path names now (a link is not followed); none
// when nothing is there.
std::optional<FileIdentity> identityOf(const std::filesystem::path& file);

// What became of the file.
struct SetAside {
    enum class Outcome {
        kept,      // renamed to keptAs
        replaced,  // the name holds another file now: nothing was moved
        failed,    // the rename failed with `error`; the file stays under its name
    };
    Outcome outcome = Outcome::failed;
    std::string keptAs;
    int error = 0;
};

// Renames the folder's file `name` to "<name>.corrupt-<stamp>". Only the file
// that was read moves (a file written under the name since is left alone),
// and nothing already there is replaced: a name in use gets "-2", "-3", ...
// after the stamp.
SetAside setAside(const std::filesystem::path& folder, const std::string& name, const FileIdentity& seen,
                  const std::string& stamp);

// setAside of whatever the path names now, stamped with the current UTC time
// ("2026-12-17T10-20-30Z": no colons, which some file systems and tools
// refuse).
SetAside setAsideNow(const std::filesystem::path& file);

// The stamp setAsideNow uses, for a given ISO-8601 time.
std::string stampOf(const std::string& iso8601);

}  // namespace DamagedFileAside
}  // namespace velto
