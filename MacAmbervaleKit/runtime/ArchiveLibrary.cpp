#include "MacAmbervaleKit/runtime/ArchiveLibrary.hpp"

#include "platform/LoadedLibrary.hpp"

namespace velto {

ArchiveLibrary::ArchiveLibrary() {
    // The runtime name of libarchive 3, whose ABI the header describes.
    const LoadedLibrary library("libarchive.so.13");
#define VELTO_ARCHIVE_FIND(name) library.find(name, "archive_" #name);
    VELTO_ARCHIVE_FUNCTIONS(VELTO_ARCHIVE_FIND)
#undef VELTO_ARCHIVE_FIND
}

const ArchiveLibrary& ArchiveLibrary::get() {
    // A constructor that throws leaves the static unset, so the next call tries again.
    static const ArchiveLibrary library;
    return library;
}

}  // namespace velto
