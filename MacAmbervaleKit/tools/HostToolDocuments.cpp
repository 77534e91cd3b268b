#include "MacAmbervaleKit/tools/HostToolDocuments.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "MacAmbervaleKit/tools/JSONDirectoryFiles.hpp"
#include "platform/AtomicFile.hpp"
#include "protocol/wire/Error.hpp"

namespace velto::HostToolDocuments {
namespace {

bool isIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A store's folder is made when the host starts; when it is missing at a
// save, the cause lies where it should have been made (a read-only data
// folder, a file in its place), not in the missing folder itself.
std::string whyFolderIsMissing(const std::filesystem::path& folder) {
    std::filesystem::path above = folder.parent_path();
    std::error_code error;
    while (!above.empty() && !std::filesystem::exists(std::filesystem::symlink_status(above, error))) {
        if (above == above.parent_path()) break;
        above = above.parent_path();
    }
    std::string why = "the folder " + folder.string() + " does not exist";
    if (above.empty()) return why;
    if (!std::filesystem::is_directory(above, error)) return why + " and " + above.string() + " is not a folder";
    if (::access(above.c_str(), W_OK) != 0) {
        return why + " and cannot be made in " + above.string() + ": " + std::strerror(errno);
    }
    return why;
}

}  // namespace

bool isValidId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    for (char c : id) {
        if (!isIdCharacter(c)) return false;
    }
    return true;
}

void requireValidId(std::string_view id) {
    if (!isValidId(id)) throw Error("HostTools", 1, kInvalidIdMessage);
}

std::optional<std::filesystem::path> documentPath(const std::filesystem::path& folder, std::string_view id) {
    if (!isValidId(id)) return std::nullopt;
    return folder / (std::string(id) + ".json");
}

std::optional<std::string> read(const std::filesystem::path& folder, std::string_view id) {
    const auto path = documentPath(folder, id);
    if (!path) return std::nullopt;
    auto document = JSONDirectoryFiles::readDocument(*path);
    if (!document) return std::nullopt;
    return std::move(document->bytes);
}

void write(const std::filesystem::path& folder, std::string_view id, const Json& document) {
    requireValidId(id);
    try {
        AtomicFile::write(*documentPath(folder, id), writeStoredJSON(document), 0600);
    } catch (const AtomicFileError& error) {
        if (error.code() != ENOENT && error.code() != ENOTDIR) throw;
        throw AtomicFileError(static_cast<int>(error.code()), "could not write " + documentPath(folder, id)->string() + ": " +
                                          whyFolderIsMissing(folder));
    }
}

void remove(const std::filesystem::path& folder, std::string_view id) {
    const auto path = documentPath(folder, id);
    if (!path || ::unlink(path->c_str()) == 0 || errno == ENOENT) return;
    const int error = errno;
    throw AtomicFileError(error, "could not remove " + path->filename().string() + ": " + std::strerror(error));
}

Date wholeSeconds(Date date) { return std::chrono::floor<std::chrono::seconds>(date); }

}  // namespace velto::HostToolDocuments
