#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryFiles.hpp"
#include "MacAmbervaleKit/tools/JSONDirectoryHandle.hpp"
#include "MacAmbervaleKit/tools/HostToolDocuments.hpp"
#include "platform/LogSink.hpp"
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
// A document that is read but does not decode (cut short, empty, not UTF-8,
// not an element) is left out of the list, logged once with its path and
// the reason, and renamed to "<id>.json.corrupt-<time>": the text stays for
// the owner to mend, and the next save of that id writes a fresh document
// beside it instead of over it.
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
    // Documents one pool worker checks at a time during a validation.
    static constexpr std::size_t kSignatureRun = 64;

    // The clock's wall-clock date drives the 1.0 s window and stamps the
    // names of documents set aside; it must outlive the store. The log gets
    // one line per document set aside.
    JSONDirectoryStore(std::filesystem::path directory, Timestamp timestamp, Decode decode,
                       const Clock& clock = SystemClock::shared(), LogSink log = logToFile)
        : directory_(std::move(directory)), decode_(std::move(decode)), timestamp_(std::move(timestamp)),
          clock_(clock), log_(std::move(log)) {}

    const std::filesystem::path& directory() const { return directory_; }

    // The cached list while it is still valid; none when the caller must rescan.
    std::optional<std::vector<T>> cachedItems() {
        const Date now = clock_.date();
        Snapshot seen;
        {
            std::lock_guard lock(lock_);
            if (!hasSignature_) return std::nullopt;
            seen = Snapshot{cached_, cachedFiles_, cachedDirectoryMtime_, lastValidatedAt_};
        }
        // The copy a reader gets is made outside the lock, so readers never
        // queue behind one another's copies.
        if (now - seen.validatedAt < kValidationWindow) return *seen.items;
        if (!folderUnchanged(*seen.files, seen.directoryMtime)) return std::nullopt;
        std::shared_ptr<const std::vector<T>> items;
        {
            std::lock_guard lock(lock_);
            if (!hasSignature_ || cachedFiles_->size() != seen.files->size()) return std::nullopt;
            lastValidatedAt_ = now;
            items = cached_;
        }
        return *items;
    }

    // The cached list while it was scanned or confirmed within the window,
    // without touching the disk; none otherwise.
    std::optional<std::vector<T>> freshItems() const {
        const Date now = clock_.date();
        std::shared_ptr<const std::vector<T>> items;
        {
            std::lock_guard lock(lock_);
            if (!hasSignature_ || now - lastValidatedAt_ >= kValidationWindow) return std::nullopt;
            items = cached_;
        }
        if (!items) return std::nullopt;
        return *items;
    }

    // Scans the folder, replaces the cache and answers the new list.
    std::vector<T> rescan() {
        Scan scanned = scan();
        auto items = std::make_shared<const std::vector<T>>(scanned.items);
        auto files = std::make_shared<const std::vector<FileSignature>>(std::move(scanned.files));
        std::lock_guard lock(lock_);
        cached_ = std::move(items);
        cachedFiles_ = std::move(files);
        cachedDirectoryMtime_ = scanned.directoryMtime;
        lastValidatedAt_ = clock_.date();
        hasSignature_ = true;
        return std::move(scanned.items);
    }

    // The next read rescans, even within the window.
    void invalidate() {
        std::lock_guard lock(lock_);
        hasSignature_ = false;
        cachedFiles_ = std::make_shared<const std::vector<FileSignature>>();
        cachedDirectoryMtime_.reset();
        lastValidatedAt_ = Date{};
    }

    // How every owner reads its list: the cache while valid, else a rescan.
    std::vector<T> items() {
        if (auto cached = cachedItems()) return std::move(*cached);
        return rescan();
    }

    // Owners call it before they write the document of an id: a document
    // there that does not decode is set aside first, so the write never
    // takes the place of text no list has shown yet.
    void setAsideUndecodable(const std::string& id) {
        if (!HostToolDocuments::isValidId(id)) return;
        const std::string name = id + ".json";
        auto document = JSONDirectoryFiles::readDocument(directory_ / name);
        if (!document) return;
        if (auto reason = decodeFailure(document->bytes, [](T) {})) setAside(name, *document, *reason);
    }

private:
    using FileTime = JSONDirectoryFiles::FileTime;

    struct FileSignature {
        std::string name;
        std::optional<FileTime> modified;
    };

    // What one read saw under the lock. The lists are shared, never copied:
    // a rescan replaces them rather than changing them.
    struct Snapshot {
        std::shared_ptr<const std::vector<T>> items;
        std::shared_ptr<const std::vector<FileSignature>> files;
        std::optional<FileTime> directoryMtime;
        Date validatedAt{};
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

    // A document that was read and did not decode.
    struct Rejected {
        JSONDirectoryFiles::Document document;
        std::string reason;
    };

    static void logToFile(std::string message, std::string category) {
        AmbervaleFileLogger::logLine(message, category);
    }

    // Why the bytes are not an element; none when they are, after handing
    // the element to `take`.
    template <class Take>
    std::optional<std::string> decodeFailure(std::string_view bytes, Take&& take) const {
        try {
            take(decode_(bytes));
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        } catch (...) {
            return std::string("not a document of this kind");
        }
    }

    void setAside(const std::string& name, const JSONDirectoryFiles::Document& document,
                  const std::string& reason) const {
        const std::string stamp = DamagedFileAside::stampOf(formatISO8601(clock_.date()));
        const auto outcome = DamagedFileAside::setAside(directory_, name, document.identity, stamp);
        using Outcome = DamagedFileAside::SetAside::Outcome;
        if (outcome.outcome == Outcome::replaced) return;
        const std::string path = (directory_ / name).string();
        if (outcome.outcome == Outcome::kept) {
            report(path + " does not decode (" + reason + "); left out of the list and kept as " + outcome.keptAs);
            return;
        }
        // It stays and is read again at every rescan: said once per version of the file.
        std::string seen = name;
        if (document.modified) {
            seen += "@" + std::to_string(document.modified->seconds) + "." +
                    std::to_string(document.modified->nanoseconds);
        }
        {
            std::lock_guard lock(lock_);
            if (!reportedInPlace_.insert(seen).second) return;
        }
        report(path + " does not decode (" + reason + "); left out of the list; it could not be kept aside as " +
               outcome.keptAs + " (" + std::strerror(outcome.error) + ")");
    }

    void report(const std::string& message) const {
        if (log_) log_(message, "tools");
    }

    // The folder's file count, its own time and every document's name and
    // time, all read through one open handle of the folder.
    bool folderUnchanged(const std::vector<FileSignature>& files, const std::optional<FileTime>& directoryMtime) const {
        auto folder = JSONDirectoryHandle::open(directory_);
        if (!folder) return false;
        const auto names = folder->listJSONFileNames();
        if (!names || names->size() != files.size()) return false;
        if (folder->modificationDate() != directoryMtime) return false;
        return fileSignatures(*folder, files, *names);
    }

    // One metadata read per document is nearly all of a validation's work, so
    // a large folder's reads are spread over the scan pool in runs, and the
    // first difference found stops the rest.
    static bool fileSignatures(const JSONDirectoryHandle& folder, const std::vector<FileSignature>& files,
                               const std::vector<std::string>& names) {
        std::atomic<bool> differs{false};
        JSONDirectoryFiles::forEachIndex(
            files.size(),
            [&](std::size_t i) {
                if (differs.load(std::memory_order_relaxed)) return;
                if (names[i] != files[i].name || folder.fileModificationDate(names[i]) != files[i].modified) {
                    differs.store(true, std::memory_order_relaxed);
                }
            },
            kSignatureRun);
        return !differs.load();
    }

    Scan scan() const {
        Scan result;
        const auto names = JSONDirectoryFiles::listJSONFileNames(directory_);
        if (!names) return result;
        // One slot per name, each written only by its own iteration.
        std::vector<std::optional<Entry>> slots(names->size());
        std::vector<std::optional<Rejected>> rejected(names->size());
        JSONDirectoryFiles::forEachIndex(names->size(), [&](std::size_t i) {
            try {
                // Unreadable (a link, a folder, no permission): left out, and left alone.
                auto document = JSONDirectoryFiles::readDocument(directory_ / (*names)[i]);
                if (!document) return;
                if (auto reason = decodeFailure(document->bytes, [&](T item) {
                        slots[i].emplace(Entry{std::move(item), FileSignature{(*names)[i], document->modified}});
                    })) {
                    rejected[i].emplace(Rejected{std::move(*document), std::move(*reason)});
                }
            } catch (...) {
                // Out of memory while reading: left out like an unreadable file.
            }
        });
        for (auto& slot : slots) {
            if (!slot) continue;
            result.items.push_back(std::move(slot->item));
            result.files.push_back(std::move(slot->file));
        }
        // Before the folder's time is read, so the renames are part of what this scan saw.
        for (std::size_t i = 0; i < rejected.size(); ++i) {
            if (rejected[i]) setAside((*names)[i], rejected[i]->document, rejected[i]->reason);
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
    const LogSink log_;

    mutable std::mutex lock_;
    // Documents that did not decode and could not be renamed, already logged.
    mutable std::set<std::string> reportedInPlace_;
    std::shared_ptr<const std::vector<T>> cached_ = std::make_shared<const std::vector<T>>();
    std::shared_ptr<const std::vector<FileSignature>> cachedFiles_ =
        std::make_shared<const std::vector<FileSignature>>();
    std::optional<FileTime> cachedDirectoryMtime_;
    Date lastValidatedAt_{};
    bool hasSignature_ = false;
};

}  // namespace velto
