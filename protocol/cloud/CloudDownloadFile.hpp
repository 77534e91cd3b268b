#pragma once

#include <filesystem>
#include <string_view>

namespace velto {

// A download's bytes on their way into a folder: a hidden 0600 file beside
// the destination, so the finished file appears by one rename on the same
// file system, and a download that is cut short or fails its check never
// replaces what was there. Removed on destruction unless committed.
class CloudDownloadFile {
public:
    // Throws velto::Error when the folder takes no new file.
    explicit CloudDownloadFile(const std::filesystem::path& folder);
    ~CloudDownloadFile();
    CloudDownloadFile(const CloudDownloadFile&) = delete;
    CloudDownloadFile& operator=(const CloudDownloadFile&) = delete;

    // False when the bytes could not all be written.
    bool write(std::string_view bytes);
    // Flushes the file to disk and renames it to the destination, replacing
    // a file there. Throws velto::Error.
    void commit(const std::filesystem::path& destination);

private:
    int fd_ = -1;
    std::filesystem::path path_;
    bool committed_ = false;
};

}  // namespace velto
