#include "MacAmbervaleKit/tools/HostToolDocuments.hpp"

#include <unistd.h>

#include <system_error>

#include "MacAmbervaleKit/tools/JSONDirectoryFiles.hpp"
#include "platform/AtomicFile.hpp"
#include "protocol/wire/Error.hpp"

namespace velto::HostToolDocuments {
namespace {

bool isIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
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
    // The store's folder is made here, where a failure is reported: a
    // read-only data folder then names its own cause instead of the missing
    // folder the temporary file could not be made in.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw AtomicFileError(error.value(), "could not create the folder " + folder.string() + ": " + error.message());
    }
    AtomicFile::write(*documentPath(folder, id), writeStoredJSON(document), 0600);
}

void remove(const std::filesystem::path& folder, std::string_view id) {
    if (const auto path = documentPath(folder, id)) ::unlink(path->c_str());
}

Date wholeSeconds(Date date) { return std::chrono::floor<std::chrono::seconds>(date); }

}  // namespace velto::HostToolDocuments
