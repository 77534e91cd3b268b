#pragma once

#include <filesystem>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto {

// The one place where a host tool's id becomes a file name. Ids come from
// clients, so only 1 to 128 letters, digits, "-" and "_" ever name a
// document: such an id can hold neither a path separator nor a "." step, and
// no path is built from any other text. Every store writes its documents
// here the same way: pretty-printed with sorted keys, atomically, mode 0600.
namespace HostToolDocuments {

inline constexpr std::size_t kMaxIdLength = 128;
inline constexpr const char* kInvalidIdMessage = "Invalid id: use 1 to 128 letters, digits, '-' or '_'";

bool isValidId(std::string_view id);

// Throws Error("HostTools", 1, kInvalidIdMessage) for an id that is not valid.
void requireValidId(std::string_view id);

// "<folder>/<id>.json", or none for an id that is not valid.
std::optional<std::filesystem::path> documentPath(const std::filesystem::path& folder, std::string_view id);

// The document's bytes when the id is valid and the entry is a regular file
// (a link or a FIFO under that name is not followed or waited for).
std::optional<std::string> read(const std::filesystem::path& folder, std::string_view id);

// The document of an id decoded, or none when it is missing, unreadable,
// does not decode, or the id is not valid.
template <class Decode>
auto load(const std::filesystem::path& folder, std::string_view id, Decode decode)
    -> std::optional<decltype(decode(std::string_view()))> {
    const auto bytes = read(folder, id);
    if (!bytes) return std::nullopt;
    try {
        return decode(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Writes the JSON as the document of a valid id (requireValidId first);
// AtomicFileError on failure, the old document left as it was.
void write(const std::filesystem::path& folder, std::string_view id, const Json& document);

// Removes the document of a valid id; a missing file is no error, and an
// invalid id touches nothing. A document that stays throws AtomicFileError
// naming its file: the record a client deleted must not come back.
void remove(const std::filesystem::path& folder, std::string_view id);

// Documents keep whole seconds, so a date is cut to them before it is stored
// and a save's reply equals what the next list reads back.
Date wholeSeconds(Date date);

}  // namespace HostToolDocuments
}  // namespace velto
