#pragma once

#include <filesystem>
#include <string>

namespace velto {

// The unpacked bundle between its check and its install: where its links
// really lead, and the digest that ties what the install script copies to
// what the host checked.
namespace AmbervaleStagedTree {

// Follows every symbolic link below root to where it finally resolves,
// through links to links and links in the middle of a target, and throws
// the updater's installFailed naming the first one (relative to
// root's parent) that leads out of root, is absolute, or loops.
void checkLinks(const std::filesystem::path& root);

// A bash function, tree_digest <folder>, printing the SHA-256 of a tar
// stream of the folder with names sorted and owners and times left out:
// two trees get the same digest exactly when their names, types, modes,
// link targets and contents are the same. The install script defines it
// from this text, so the host and the script compute one digest.
extern const char* const kDigestFunction;

// tree_digest of root, as the install script computes it. Throws the
// updater's installFailed when the folder cannot be read.
std::string digest(const std::filesystem::path& root);

}  // namespace AmbervaleStagedTree
}  // namespace velto
