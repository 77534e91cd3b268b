#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryFiles.hpp"
#include "protocol/wire/JSONDate.hpp"

namespace velto {

// A folder of JSON documents, one "<id>.json" per element, read often and
// written rarely. The decoded list is kept in memory: within 1.0 s of the
// last scan or confirmation it is answered without touching the disk; after
// that the folder's file count, its modification time and every document's
// name and modification time (to the nanosecond) are compared with the last
// scan, and only a difference reads and decodes the whole folder again, in
// parallel over the processor cores.
//
// The store only reads. Its owners write and remove documents themselves and
// then call invalidate, so the next read rescans. Any thread may call it; the
// lock guards the cache fields only and is never held during file work or
// decoding, so a slow disk never holds up another reader.
template <class T>
class JSONDirectoryStore {
public:
    // Parses one document's bytes; throws when they are not an element.
    // Called from several threads at once.
    using Decode = std::function<T(std::string_view bytes)>;
    using Timestamp = std::function<Date(const T&)>;

    static constexpr std::chrono::duration<double> kValidationWindow{1.0};

    // The clock's wall-clock date drives the 1.0 s window; it must outlive the store.
    JSONDirectoryStore(std::filesystem::path directory, Timestamp timestamp, Decode decode,
                       const Clock& clock = SystemClock::shared())
        : directory_(std::move(directory)), decode_(std::move(decode)), timestamp_(std::move(timestamp)),
          clock_(clock) {}

    const std::filesystem::path& directory() const { return directory_; }

    // The cached list while it is still valid; none when the caller must rescan.
    std::optional<std::vector<T>> cachedItems() {
        const Date now = clock_.date();
        std::vector<FileSignature> files;
        std::optional<FileTime> directoryMtime;
        {
            std::lock_guard lock(lock_);
            if (!hasSignature_) return std::nullopt;
            if (now - lastValidatedAt_ < kValidationWindow) return cached_;
            files = cachedFiles_;
            directoryMtime = cachedDirectoryMtime_;
        }
        const auto names = JSONDirectoryFiles::listJSONFileNames(directory_);
        if (!names || names->size() != files.size()) return std::nullopt;
        if (JSONDirectoryFiles::directoryModificationDate(directory_) != directoryMtime) return std::nullopt;
        if (!fileSignatures(files, *names)) return std::nullopt;
        std::lock_guard lock(lock_);
        if (!hasSignature_ || cachedFiles_.size() != names->size()) return std::nullopt;
        lastValidatedAt_ = now;
        return cached_;
    }

    // Scans the folder, replaces the cache and answers the new list.
    std::vector<T> rescan() {
        Scan scanned = scan();
        std::lock_guard lock(lock_);
        cached_ = scanned.items;
        cachedFiles_ = std::move(scanned.files);
        cachedDirectoryMtime_ = scanned.directoryMtime;
        lastValidatedAt_ = clock_.date();
        hasSignature_ = true;
        return std::move(scanned.items);
    }

    // The next read rescans, even within the window.
    void invalidate() {
        std::lock_guard lock(lock_);
        hasSignature_ = false;
        cachedFiles_.clear();
        cachedDirectoryMtime_.reset();
        lastValidatedAt_ = Date{};
    }

    // How every owner reads its list: the cache while valid, else a rescan.
    std::vector<T> items() {
        if (auto cached = cachedItems()) return std::move(*cached);
        return rescan();
    }

private:
    using FileTime = JSONDirectoryFiles::FileTime;

    struct FileSignature {
        std::string name;
        std::optional<FileTime> modified;
    };

    struct Scan {
        std::vector<T> items;
        std::vector<FileSignature> files;
        std::optional<FileTime> directoryMtime;
    };

    struct Entry {
        T item;
        FileSignature file;
    };

    bool fileSignatures(const std::vector<FileSignature>& files, const std::vector<std::string>& names) const {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (names[i] != files[i].name) return false;
            if (JSONDirectoryFiles::fileModificationDate(directory_ / names[i]) != files[i].modified) return false;
        }
        return true;
    }

    Scan scan() const {
        Scan result;
        const auto names = JSONDirectoryFiles::listJSONFileNames(directory_);
        if (!names) return result;
        // One slot per name, each written only by its own iteration.
        std::vector<std::optional<Entry>> slots(names->size());
        JSONDirectoryFiles::forEachIndex(names->size(), [&](std::size_t i) {
            try {
                auto document = JSONDirectoryFiles::readDocument(directory_ / (*names)[i]);
                if (!document) return;
                slots[i].emplace(Entry{decode_(document->bytes), FileSignature{(*names)[i], document->modified}});
            } catch (...) {
                // Unreadable or not an element: left out of the list, without a message.
            }
        });
        for (auto& slot : slots) {
            if (!slot) continue;
            result.items.push_back(std::move(slot->item));
            result.files.push_back(std::move(slot->file));
        }
        std::stable_sort(result.items.begin(), result.items.end(),
                         [&](const T& a, const T& b) { return timestamp_(a) > timestamp_(b); });
        result.directoryMtime = JSONDirectoryFiles::directoryModificationDate(directory_);
        return result;
    }

    const std::filesystem::path directory_;
    const Decode decode_;
    const Timestamp timestamp_;
    const Clock& clock_;

    mutable std::mutex lock_;
    std::vector<T> cached_;
    std::vector<FileSignature> cachedFiles_;
    std::optional<FileTime> cachedDirectoryMtime_;
    Date lastValidatedAt_{};
    bool hasSignature_ = false;
};

}  // namespace velto
