#pragma once

#include <time.h>

#include <cstdint>

namespace velto {
namespace JSONDirectoryFiles {

// A modification time to the nanosecond: two writes within one second still
// differ, so an in-place rewrite is seen. The store's file reads and its
// opened folder (JSONDirectoryHandle) both answer in it.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};

inline FileTime fileTime(const timespec& time) {
    return FileTime{static_cast<std::int64_t>(time.tv_sec), static_cast<std::int64_t>(time.tv_nsec)};
}

}  // namespace JSONDirectoryFiles
}  // namespace velto
