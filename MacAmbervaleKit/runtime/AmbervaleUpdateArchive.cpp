#include "MacAmbervaleKit/runtime/AmbervaleUpdateArchive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "MacAmbervaleKit/runtime/ArchiveLibrary.hpp"
#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"

namespace velto::AmbervaleUpdateArchive {
namespace {

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

[[noreturn]] void refuseArchive(const std::string& why) {
    throw IAmbervaleUpdater::UpdateError::installFailed("pacote recusado: " + why);
}

[[noreturn]] void unreadableArchive(archive* handle) {
    const char* message = libarchive().error_string(handle);
    throw IAmbervaleUpdater::UpdateError::installFailed(std::string("o pacote não pôde ser aberto: ") +
                                                        (message ? message : "erro desconhecido"));
}

// A relative path with no ".." part, so it stays below the folder.
bool staysInside(const std::filesystem::path& path) {
    if (path.empty() || path.is_absolute()) return false;
    for (const auto& part : path) {
        if (part == "..") return false;
    }
    return true;
}

void checkEntry(archive_entry* entry, const std::string& name) {
    if (!staysInside(name)) refuseArchive("caminho fora da pasta (" + name + ")");
    if (libarchive().entry_hardlink(entry)) refuseArchive("link físico (" + name + ")");
    const auto type = libarchive().entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) refuseArchive("tipo de arquivo especial (" + name + ")");
    if (libarchive().entry_mode(entry) & (S_ISUID | S_ISGID)) refuseArchive("bit setuid ou setgid (" + name + ")");
    if (type == AE_IFLNK) {
        const char* target = libarchive().entry_symlink(entry);
        // Resolved lexically from the link's own folder: a target that
        // climbs above the unpacked tree points out of it.
        const auto resolved = (std::filesystem::path(name).parent_path() / (target ? target : "")).lexically_normal();
        if (!target || !*target || !staysInside(resolved)) refuseArchive("link que aponta para fora (" + name + ")");
    }
}

void copyData(archive* reader, archive* writer, std::uint64_t& total, std::uint64_t limit) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int status = libarchive().read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return;
        if (status != ARCHIVE_OK) unreadableArchive(reader);
        total += size;
        if (total > limit) refuseArchive("conteúdo maior que o limite");
        if (libarchive().write_data_block(writer, block, size, offset) != ARCHIVE_OK) unreadableArchive(writer);
    }
}

}  // namespace

void extract(const std::filesystem::path& archivePath, const std::filesystem::path& into, Limits limits) {
    const int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw IAmbervaleUpdater::UpdateError::installFailed("o pacote não pôde ser aberto: " + archivePath.string());
    }
    try {
        extract(fd, into, limits);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void extract(int archiveFD, const std::filesystem::path& into, Limits limits) {
    ArchiveReader reader(libarchive().read_new(), libarchive().read_free);
    Writer writer(libarchive().write_disk_new(), libarchive().write_free);
    if (!reader || !writer) refuseArchive("sem memória");
    libarchive().read_support_format_zip(reader.get());
    // No ARCHIVE_EXTRACT_PERM: modes pass through the umask and lose their
    // set-ID bits; no owner, ACL or extended attribute is restored. Entries
    // are written under `into` as absolute paths (the process's working
    // folder is shared by every thread), so absolute names are refused by
    // checkEntry before that, not by ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS.
    libarchive().write_disk_set_options(writer.get(),
                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME);
    // Through /proc the reader opens the very file the descriptor holds, and
    // can still seek to the zip's central directory, where the entries'
    // types and modes are.
    const std::string path = "/proc/self/fd/" + std::to_string(archiveFD);
    if (libarchive().read_open_filename(reader.get(), path.c_str(), 1 << 16) != ARCHIVE_OK) unreadableArchive(reader.get());
    std::size_t entries = 0;
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = libarchive().read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) unreadableArchive(reader.get());
        if (++entries > limits.entries) refuseArchive("entradas demais");
        const char* raw = libarchive().entry_pathname(entry);
        const std::string name = raw ? raw : "";
        checkEntry(entry, name);
        if (libarchive().entry_size_is_set(entry) && libarchive().entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(libarchive().entry_size(entry)) > limits.totalBytes - total) {
            refuseArchive("conteúdo maior que o limite");
        }
        const std::string destination = (into / name).string();
        libarchive().entry_copy_pathname(entry, destination.c_str());
        if (libarchive().write_header(writer.get(), entry) != ARCHIVE_OK) unreadableArchive(writer.get());
        if (libarchive().entry_filetype(entry) == AE_IFREG) copyData(reader.get(), writer.get(), total, limits.totalBytes);
        if (libarchive().write_finish_entry(writer.get()) != ARCHIVE_OK) unreadableArchive(writer.get());
    }
    if (libarchive().write_close(writer.get()) != ARCHIVE_OK) unreadableArchive(writer.get());
}

}  // namespace velto::AmbervaleUpdateArchive
