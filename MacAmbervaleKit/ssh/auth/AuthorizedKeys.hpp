#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/ssh/auth/SSHPublicKey.hpp"

namespace velto {

// The owner's "ssh_authorized_keys" file: one OpenSSH public-key line per
// key ("<type> <base64 blob> [comment]"). Blank lines and lines whose first
// non-blank character is "#" are ignored; a line that does not parse (an
// options prefix, a damaged blob, a type the engine does not know) is skipped.
// The program never writes this file.
namespace AuthorizedKeys {

// The keys of a file's text, in file order.
std::vector<SSHPublicKey> parse(std::string_view text);

// The keys of the file at path; none when it is missing, unreadable or not
// UTF-8.
std::optional<std::vector<SSHPublicKey>> read(const std::filesystem::path& path);

}  // namespace AuthorizedKeys
}  // namespace velto
