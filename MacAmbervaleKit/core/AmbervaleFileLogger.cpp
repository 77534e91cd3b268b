#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"

#include "MacAmbervaleKit/core/LogLineText.hpp"
#include "platform/AppFolders.hpp"
#include "platform/AtomicFile.hpp"
#include "platform/LinuxFileManager.hpp"
#include "platform/SyslogSystemLog.hpp"
#include "protocol/wire/JSONDate.hpp"
#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace velto {
namespace {

constexpr const char* kLogFileName = "ambervale.log";
constexpr const char* kNoLogYet = "(no log yet)";

// ---- files -----------------------------------------------------------------

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Reads count bytes at offset; fewer when the file is shorter or a read fails.
std::string readAt(int fd, std::uintmax_t offset, std::size_t count) {
    std::string data(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd, data.data() + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    data.resize(done);
    return data;
}

// A failed write leaves the old file in place: the worst outcome of a
// failing disk is an untrimmed log or a missing report.
void writeFileAtomically(const std::filesystem::path& file, const std::string& data) {
    try {
        AtomicFile::write(file, data, 0644);
    } catch (const AtomicFileError&) {
    }
}

// "ambervale.log.1" for 1, the newest older part, up to kOlderCopies.
std::filesystem::path olderLogOf(const std::filesystem::path& file, int copy = 1) {
    return file.parent_path() / (file.filename().string() + "." + std::to_string(copy));
}

// Each older part is renamed one place on; the oldest is replaced. A gap
// (a copy removed by hand) stays a gap until the parts behind it close it.
void shiftOlderCopies(const std::filesystem::path& file) {
    for (int copy = AmbervaleFileLogger::kOlderCopies - 1; copy >= 1; --copy) {
        ::rename(olderLogOf(file, copy).c_str(), olderLogOf(file, copy + 1).c_str());
    }
}

// The bytes cut from the front of the log join the end of "ambervale.log.1",
// which the log thus continues byte for byte. Once that copy would grow past
// kOlderCopyLimit, the copies move one place on ("ambervale.log.5" goes) and
// the bytes begin a new "ambervale.log.1".
void keepOlderPart(const std::filesystem::path& file, const std::string& older) {
    const std::filesystem::path newest = olderLogOf(file);
    struct stat info {};
    std::uintmax_t size = ::stat(newest.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    if (size > 0 && size + older.size() > AmbervaleFileLogger::kOlderCopyLimit) {
        shiftOlderCopies(file);
        size = 0;
    }
    if (size == 0) {
        writeFileAtomically(newest, older);
        return;
    }
    const int fd = ::open(newest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    writeAll(fd, older.data(), older.size());
    ::close(fd);
}

// The older part of a full log is kept rather than cut away: whoever floods
// the log still leaves the lines before the flood in one of the older
// copies, several megabytes of them.
void trimLogIfNeeded(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return;
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size < AmbervaleFileLogger::kTrimThreshold) return;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    const std::uintmax_t keep = AmbervaleFileLogger::kTrimmedSize;
    const auto olderSize = static_cast<std::size_t>(size - keep);
    std::string older = readAt(fd, 0, olderSize);
    std::string tail = readAt(fd, size - keep, static_cast<std::size_t>(keep));
    ::close(fd);
    if (tail.size() != keep) return;
    if (older.size() == olderSize) keepOlderPart(file, older);
    writeFileAtomically(file, tail);
}

// O_NONBLOCK matters only for a FIFO planted in place of the log: it must
// not stall the writer (or a log view) forever.
int openLogFile(const std::filesystem::path& file) {
    constexpr int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The folder was deleted while we run: bring it back.
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        fd = ::open(file.c_str(), flags, 0644);
    }
    return fd;
}

// For writers without the logger's thread (a forked child, no thread to be
// had): everything in one call, nothing kept open.
bool appendToLogFile(const std::filesystem::path& file, const std::string& line) {
    if (line.empty()) return true;
    const int fd = openLogFile(file);
    if (fd < 0) return false;
    struct stat before {};
    const bool sized = ::fstat(fd, &before) == 0;
    const bool written = writeAll(fd, line.data(), line.size());
    const int error = errno;
    // A line cut short by a full disk would glue itself to the next one.
    if (!written && sized) (void)::ftruncate(fd, before.st_size);
    ::close(fd);
    if (!written) {
        errno = error;
        return false;
    }
    trimLogIfNeeded(file);
    return true;
}

// The writer thread's log file, kept open between batches: a busy host pays
// a stat and a write per batch of lines instead of an open, write, close and
// stat per line. The stat of the path comes first each time, so a log that
// was deleted, replaced or cut meanwhile is opened again before the write,
// and it tells the size the trim check needs.
class OpenLogFile {
public:
    OpenLogFile() = default;
    OpenLogFile(const OpenLogFile&) = delete;
    OpenLogFile& operator=(const OpenLogFile&) = delete;
    ~OpenLogFile() { close(); }

    // False, with errno set, when the bytes are not in the file; then none
    // of them is: a batch cut short by a full disk is cut back, so its
    // partial last line never joins the first line written after it.
    bool append(const std::filesystem::path& file, const std::string& bytes) {
        if (bytes.empty()) return true;
        const std::optional<std::uintmax_t> size = sizeOfOpenFile(file);
        if (!size) return false;
        if (!writeAll(fd_, bytes.data(), bytes.size())) {
            const int error = errno;
            (void)::ftruncate(fd_, static_cast<off_t>(*size));
            close();
            errno = error;
            return false;
        }
        if (*size + bytes.size() < AmbervaleFileLogger::kTrimThreshold) return true;
        // The cut file takes the old one's place: the next batch opens it.
        trimLogIfNeeded(file);
        close();
        return true;
    }

private:
    // The size of the file at the path, with fd_ open on that same file.
    std::optional<std::uintmax_t> sizeOfOpenFile(const std::filesystem::path& file) {
        struct stat atPath {};
        const bool exists = ::stat(file.c_str(), &atPath) == 0;
        if (exists && fd_ >= 0 && file == path_ && atPath.st_dev == dev_ && atPath.st_ino == ino_)
            return static_cast<std::uintmax_t>(atPath.st_size);
        close();
        fd_ = openLogFile(file);
        struct stat opened {};
        if (fd_ < 0 || ::fstat(fd_, &opened) != 0) {
            const int error = errno;
            close();
            errno = error;
            return std::nullopt;
        }
        path_ = file;
        dev_ = opened.st_dev;
        ino_ = opened.st_ino;
        return static_cast<std::uintmax_t>(opened.st_size);
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Stamps have whole seconds, and a busy host logs many lines a second: each
// thread formats the stamp once per second and copies it for the rest. Plain
// storage, with nothing to destroy, so that lines logged while threads and
// statics end still find it.
struct SecondStamp {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    char text[32] = {};
    std::size_t length = 0;
};

std::string_view stampNow() {
    thread_local SecondStamp cached;
    const auto now = std::chrono::system_clock::now();
    const std::int64_t second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    if (second != cached.second) {
        const std::string text = formatISO8601(now);
        cached.length = std::min(text.size(), sizeof cached.text);
        std::memcpy(cached.text, text.data(), cached.length);
        cached.second = second;
    }
    return {cached.text, cached.length};
}

std::string stampedLine(const std::string& message, const std::string& category) {
    const std::string_view stamp = stampNow();
    std::string line;
    line.reserve(stamp.size() + category.size() + message.size() + 5);
    line += stamp;
    line += " [";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

// ---- the logger's queue ----------------------------------------------------

// message and category are already escaped: the file and the system-log
// mirror get the same text.
struct Entry {
    std::string line;
    std::string message;
    std::string category;
    bool* done = nullptr;     // set for a synchronous line, which mirrors on its own thread
    bool* written = nullptr;  // with done: whether the line reached the file
};

// Every line passes here, so no caller can split it or forge the next one,
// whatever text a client slipped into its message.
Entry makeEntry(const std::string& message, const std::string& category, bool* done, bool* written = nullptr) {
    Entry entry{{}, LogLineText::escaped(message), LogLineText::escaped(category), done, written};
    entry.line = stampedLine(entry.message, entry.category);
    return entry;
}

// Lives for the whole process (never destroyed) so that lines logged during
// static destruction or from detached threads still have somewhere to go.
class LoggerQueue {
public:
    static LoggerQueue& shared() {
        static LoggerQueue* queue = new LoggerQueue();
        return *queue;
    }

    void submit(Entry entry) {
        if (forkedChild_.load(std::memory_order_relaxed)) {
            // The writer thread did not survive fork(): write in place.
            writeEntry(entry, folderUnlocked());
            if (!entry.done) mirror(systemLog_, entry);
            return;
        }
        std::unique_lock lock(mutex_);
        if (!startWriterIfNeeded()) {
            // No thread to be had: better a caller that waits than a lost line.
            lock.unlock();
            writeEntry(entry, folder());
            if (!entry.done) mirror(systemLog(), entry);
            return;
        }
        bool* done = entry.done;
        entries_.push_back(std::move(entry));
        if (done) {
            ++urgent_;
            wake_.notify_one();
            progress_.wait(lock, [done] { return *done; });
            --urgent_;
        } else if (idle_) {
            // Only the line that ends the writer's idle wait pays for a wake-up;
            // the lines after it join the same batch.
            idle_ = false;
            wake_.notify_one();
        }
    }

    // Waits until every queued line is in the file.
    void drain() {
        if (forkedChild_.load(std::memory_order_relaxed)) return;
        std::unique_lock lock(mutex_);
        if (!started_ || std::this_thread::get_id() == writerId_) return;
        ++urgent_;
        wake_.notify_one();
        progress_.wait(lock, [this] { return entries_.empty() && !writing_; });
        --urgent_;
    }

    std::filesystem::path folder() {
        std::lock_guard lock(folderMutex_);
        return folderUnlocked();
    }

    void setFolder(const std::filesystem::path& folder) {
        drain();
        std::lock_guard lock(folderMutex_);
        folder_ = folder;
    }

    std::shared_ptr<ISystemLog> systemLog() {
        std::lock_guard lock(folderMutex_);
        return systemLog_;
    }

    void setSystemLog(std::shared_ptr<ISystemLog> systemLog) {
        drain();
        std::lock_guard lock(folderMutex_);
        systemLog_ = systemLog ? std::move(systemLog) : std::make_shared<SyslogSystemLog>();
    }

    std::shared_ptr<IFileManager> fileManager() {
        std::lock_guard lock(folderMutex_);
        if (!fileManager_) fileManager_ = desktopFileManager();
        return fileManager_;
    }

    void setFileManager(std::shared_ptr<IFileManager> fileManager) {
        std::lock_guard lock(folderMutex_);
        fileManager_ = std::move(fileManager);
    }

    static void mirror(const std::shared_ptr<ISystemLog>& systemLog, const Entry& entry) {
        try {
            systemLog->write(entry.message, entry.category);
        } catch (...) {
        }
    }

private:
    LoggerQueue() = default;

    // The folder is looked up once: the environment may change later (tests,
    // child set-up) but the host keeps logging to the place it started with.
    std::filesystem::path& folderUnlocked() {
        if (folder_.empty()) folder_ = AppFolders::logsFolder();
        return folder_;
    }

    bool startWriterIfNeeded() {
        if (started_) return true;
        // The writer never takes a signal meant for the process: it is
        // started with every signal blocked (a thread keeps the mask it
        // starts with). A program that waits for SIGTERM with sigwait would
        // otherwise die of it whenever it came before that wait began.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            std::thread writer([this] { run(); });
            writerId_ = writer.get_id();
            writer.detach();
        } catch (const std::system_error&) {
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            return false;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        started_ = true;
        ::pthread_atfork(nullptr, nullptr, [] { shared().forkedChild_.store(true); });
        // Lines queued before a normal exit still reach the file.
        std::atexit([] { shared().drain(); });
        return true;
    }

    // Lines are written in batches: once a line ends the writer's idle wait,
    // the lines logged within the next kGatherTime join it, so a busy host
    // pays one wake-up and one write per batch rather than per line. A
    // synchronous line or a drain cuts the wait short.
    void run() {
        OpenLogFile file;
        LostLines lost;
        std::unique_lock lock(mutex_);
        for (;;) {
            idle_ = true;
            wake_.wait(lock, [this] { return !entries_.empty(); });
            idle_ = false;
            wake_.wait_for(lock, kGatherTime, [this] { return urgent_ > 0; });
            std::vector<Entry> batch = takeBatch();
            writing_ = true;
            lock.unlock();
            const bool written = writeBatch(file, batch, folder(), lost);
            const auto systemLog = this->systemLog();
            for (const Entry& entry : batch)
                if (!entry.done) mirror(systemLog, entry);
            lock.lock();
            writing_ = false;
            for (const Entry& entry : batch) {
                if (entry.written) *entry.written = written;
                if (entry.done) *entry.done = true;
            }
            progress_.notify_all();
        }
    }

    // At most kMaxBatch lines, so one batch's text stays small.
    std::vector<Entry> takeBatch() {
        static constexpr std::size_t kMaxBatch = 256;
        const std::size_t count = std::min(entries_.size(), kMaxBatch);
        std::vector<Entry> batch(std::make_move_iterator(entries_.begin()),
                                 std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(count)));
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
        return batch;
    }

    // Lines that could not be written (a full disk, a read-only folder) are
    // counted, and the first line that reaches the file again is preceded by
    // one that says how many went missing and why: a gap in the log is then
    // never silent.
    struct LostLines {
        std::size_t count = 0;
        std::string cause;
        std::filesystem::path log;  // the file they were meant for
    };

    static bool writeBatch(OpenLogFile& file, const std::vector<Entry>& batch, const std::filesystem::path& folder,
                           LostLines& lost) {
        const std::filesystem::path path = folder / kLogFileName;
        // A count belongs to the log its lines were meant for.
        if (lost.log != path) lost = {0, {}, path};
        int error = 0;
        try {
            std::string bytes;
            if (lost.count > 0) {
                const std::string lines = lost.count == 1 ? "1 log line was" : std::to_string(lost.count) + " log lines were";
                bytes += stampedLine(lines + " lost while the log could not be written (" + lost.cause + ")", "log");
            }
            for (const Entry& entry : batch) bytes += entry.line;
            if (file.append(path, bytes)) {
                if (lost.count > 0) std::fprintf(stderr, "VeltoMacAmbervale: the log %s is written again\n", path.c_str());
                lost.count = 0;
                return true;
            }
            error = errno;
        } catch (...) {
            error = ENOMEM;
        }
        // Whoever runs the host learns once why its log stays empty.
        const std::string cause = std::strerror(error);
        if (lost.count == 0 || lost.cause != cause) {
            std::fprintf(stderr, "VeltoMacAmbervale: the log %s cannot be written (%s); its lines are counted until it can be\n",
                         path.c_str(), cause.c_str());
        }
        lost.count += batch.size();
        lost.cause = cause;
        return false;
    }

    static void writeEntry(const Entry& entry, const std::filesystem::path& folder) {
        bool written = false;
        try {
            written = appendToLogFile(folder / kLogFileName, entry.line);
        } catch (...) {
            // A lost line is the worst outcome of a failing disk or memory.
        }
        if (entry.written) *entry.written = written;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable progress_;
    std::deque<Entry> entries_;
    bool started_ = false;
    bool writing_ = false;
    bool idle_ = false;    // the writer waits for a first line
    int urgent_ = 0;       // synchronous lines and drains waiting for the writer
    static constexpr std::chrono::milliseconds kGatherTime{20};
    std::thread::id writerId_;
    std::atomic<bool> forkedChild_{false};

    // The folder and the system log.
    std::mutex folderMutex_;
    std::filesystem::path folder_;
    std::shared_ptr<ISystemLog> systemLog_ = std::make_shared<SyslogSystemLog>();
    std::shared_ptr<IFileManager> fileManager_;  // made on first use

    static std::shared_ptr<IFileManager> desktopFileManager() {
        return std::make_shared<LinuxFileManager>(
            [](std::string message, std::string category) { AmbervaleFileLogger::logLine(message, category); });
    }
};

std::filesystem::path ensured(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::string reportSlug(const std::string& source) {
    std::string slug = source;
    // '/' and NUL cannot be part of a file name.
    std::replace_if(slug.begin(), slug.end(), [](char c) { return c == '/' || c == ' ' || c == '\0'; }, '-');
    return UnicodeText::characterPrefix(slug, 24);
}

}  // namespace

void AmbervaleFileLogger::logLine(const std::string& message, const std::string& category) noexcept {
    try {
        LoggerQueue::shared().submit(makeEntry(message, category, nullptr));
    } catch (...) {
        // Logging never fails its caller.
    }
}

bool AmbervaleFileLogger::logLineSync(const std::string& message, const std::string& category) noexcept {
    bool written = false;
    try {
        bool done = false;
        Entry entry = makeEntry(message, category, &done, &written);
        auto& queue = LoggerQueue::shared();
        queue.submit(entry);
        LoggerQueue::mirror(queue.systemLog(), entry);
    } catch (...) {
    }
    return written;
}

std::filesystem::path AmbervaleFileLogger::logsDirectory() noexcept {
    try {
        return ensured(LoggerQueue::shared().folder());
    } catch (...) {
        return {};
    }
}

std::filesystem::path AmbervaleFileLogger::logFileURL() noexcept {
    try {
        return logsDirectory() / kLogFileName;
    } catch (...) {
        return {};
    }
}

std::filesystem::path AmbervaleFileLogger::reportsDirectory() noexcept {
    try {
        return ensured(logsDirectory() / "reports");
    } catch (...) {
        return {};
    }
}

std::filesystem::path AmbervaleFileLogger::saveClientReport(const std::string& body, const std::string& source,
                                                            const std::optional<std::string>& title) noexcept {
    try {
        std::string stamp = formatISO8601(std::chrono::system_clock::now());
        std::replace(stamp.begin(), stamp.end(), ':', '-');
        const std::string name = stamp + "-" + reportSlug(source) + ".md";
        const std::filesystem::path file = reportsDirectory() / name;

        std::string heading = title ? UnicodeText::trimmed(*title) : std::string();
        if (heading.empty()) heading = "Velto client report";
        std::string content = "# " + heading;
        content += "\n\n- **Received:** " + formatISO8601(std::chrono::system_clock::now());
        content += "\n- **Source:** " + source;
        content += "\n- **Mac path:** " + file.string();
        content += "\n\n---\n\n" + body + "\n";
        writeFileAtomically(file, content);

        logLine("client report saved " + name + " (" + std::to_string(body.size()) + " bytes)", "client-report");
        return file;
    } catch (...) {
        return {};
    }
}

namespace {

// The last maxBytes bytes of a file (fewer when it is shorter), and whether
// bytes before them were left out; none when it cannot be opened.
struct FileEnd {
    std::string bytes;
    bool cut = false;
};
std::optional<FileEnd> readFileEnd(const std::filesystem::path& file, std::size_t maxBytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    const auto size = known ? static_cast<std::uintmax_t>(info.st_size) : 0;
    FileEnd end;
    end.cut = size > maxBytes;
    const std::uintmax_t offset = end.cut ? size - maxBytes : 0;
    end.bytes = readAt(fd, offset, static_cast<std::size_t>(size - offset));
    ::close(fd);
    return end;
}

}  // namespace

std::string AmbervaleFileLogger::logTail(std::size_t maxBytes) noexcept {
    try {
        const std::filesystem::path file = logFileURL();
        std::optional<FileEnd> end = readFileEnd(file, maxBytes);
        if (!end) return kNoLogYet;
        // Just after a rotation the log may hold less than was asked for:
        // the rest comes from the end of the older part, which it continues.
        if (!end->cut && end->bytes.size() < maxBytes) {
            if (auto older = readFileEnd(olderLogOf(file), maxBytes - end->bytes.size());
                older && !older->bytes.empty()) {
                end->bytes = older->bytes + end->bytes;
                end->cut = older->cut;
            }
        }
        const std::string& bytes = end->bytes;
        const bool cut = end->cut;
        if (bytes.empty()) return kNoLogYet;

        std::string text = repairedUTF8(bytes);
        if (!cut) return text;
        const std::size_t newline = text.find('\n');
        return newline == std::string::npos ? text : text.substr(newline + 1);
    } catch (...) {
        return kNoLogYet;
    }
}

void AmbervaleFileLogger::revealLogInFinder() noexcept {
    try {
        LoggerQueue::shared().fileManager()->reveal(logFileURL());
    } catch (...) {
    }
}

void AmbervaleFileLogger::revealReportsInFinder() noexcept {
    try {
        LoggerQueue::shared().fileManager()->reveal(reportsDirectory());
    } catch (...) {
    }
}

void AmbervaleFileLogger::setLogsFolderForTesting(const std::filesystem::path& folder) noexcept {
    try {
        LoggerQueue::shared().setFolder(folder);
    } catch (...) {
    }
}

void AmbervaleFileLogger::setSystemLogForTesting(std::shared_ptr<ISystemLog> systemLog) noexcept {
    try {
        LoggerQueue::shared().setSystemLog(std::move(systemLog));
    } catch (...) {
    }
}

void AmbervaleFileLogger::setFileManagerForTesting(std::shared_ptr<IFileManager> fileManager) noexcept {
    try {
        LoggerQueue::shared().setFileManager(std::move(fileManager));
    } catch (...) {
    }
}

}  // namespace velto

