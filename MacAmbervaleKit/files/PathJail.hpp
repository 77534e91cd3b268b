#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/files/PathJailError.hpp"
#include "MacAmbervaleKit/files/PathJailLexical.hpp"
#include "MacAmbervaleKit/files/PathJailRoots.hpp"

namespace velto {

// Decides whether a path that a client names may be touched, and turns it
// into an absolute path inside the roots the requester may use. Pure
// functions: the caller passes the roots of the moment (PathJailRoots), so
// the jail reads no isolation state of its own.
//
// A path is cleaned lexically first ("." and empty components dropped, ".."
// removing the component before it), then its links are resolved as far as
// it exists on disk, then it must equal a root or lie below one (roots with
// their links resolved too). The lexical cleaning comes first, so "link/.."
// never follows the link.
namespace PathJail {

// "Projects" in the user's home folder.
std::filesystem::path defaultProjectsRoot();

// "~" is the home folder, "~/rest" the home folder plus rest, "~name/rest"
// that account's home folder plus rest; any other text is left unchanged.
std::string expandTilde(const std::string& text);

// After trimming: begins with "/" or "~/", or is exactly "~".
bool isPathLike(std::string_view text);

// A script path, working folder or path-like argument: tilde expanded,
// trimmed; "/tmp" and "/private/tmp" texts name the temporary root; other
// absolute texts are host paths; relative texts are taken against the
// projects root (empty text is the projects root). Throws PathJailError.
std::filesystem::path resolveInJail(const std::string& text, const PathJailRoots& roots);

// One command-line argument: none when it is empty or (the part after its
// first "=", else the whole) is not path-like; otherwise that part resolved
// with resolveInJail (an escape is thrown).
std::optional<std::filesystem::path> resolvePathArgument(const std::string& argument, const PathJailRoots& roots);

// The allowed roots with their links resolved, in search order.
std::vector<std::filesystem::path> allowedRoots(const PathJailRoots& roots);

// The candidate with its links resolved when some root holds it; otherwise
// PathJailError naming virtualPath.
std::filesystem::path checkInside(const std::filesystem::path& candidate, const PathJailRoots& roots,
                                  const std::string& virtualPath);

// The standardised path with every link replaced by its target, as far as the
// path exists on disk; the part that does not exist is kept as written. A
// link loop stops the resolution where it is found.
std::filesystem::path resolvingLinks(const std::filesystem::path& path);

// resolvingLinks of a path that may lie (as written) below one of
// `lexicalRoots`, whose resolutions are `resolvedRoots` (same order): the
// part up to the innermost such root is taken as already resolved, so only
// the names below it are looked at.
std::filesystem::path resolvingLinksBelow(const std::filesystem::path& path,
                                          const std::vector<std::filesystem::path>& lexicalRoots,
                                          const std::vector<std::filesystem::path>& resolvedRoots);

// Where a link's target text leads from the folder that holds the link
// (an absolute text from "/"), walked as the kernel walks it: each link is
// followed where it is met, so a ".." after a link climbs out of the link's
// target, not out of the folder it was named in. Resolved as far as it exists
// on disk, like resolvingLinks.
std::filesystem::path resolvingLinksFrom(const std::filesystem::path& folder, std::string_view target);

// Whether `path` is `root` or lies below it (both absolute and standardised).
bool isInside(const std::filesystem::path& path, const std::filesystem::path& root);

// The index of the innermost root holding `path`, when one does.
std::optional<std::size_t> containingRoot(const std::filesystem::path& path,
                                          const std::vector<std::filesystem::path>& roots);

// "/tmp", "/private/tmp", or a text beginning with one of them and "/".
bool isTemporaryPath(std::string_view text);

// The text after the "/tmp" or "/private/tmp" prefix, without its leading "/".
std::string temporaryRemainder(std::string_view text);

}  // namespace PathJail
}  // namespace velto
