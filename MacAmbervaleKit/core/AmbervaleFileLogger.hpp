#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velto {

class IFileManager;
class ISystemLog;

// The one log of the host: "ambervale.log" in the Logs folder of the
// application folder, exactly one line per call
// "<ISO-8601 time> [<category>] <message>\n", mirrored to the system log.
// Message and category are written escaped (LogLineText): a line feed in a
// message shows as "\n" instead of ending the line, so text a client chose
// can neither split a line nor forge one. The mirror gets the same text.
// Lines are stamped on the caller's thread and written on the logger's own
// thread in batches, each within about 20 ms of its first line; logging never
// blocks its caller and never fails. Lines that cannot be written (a full
// disk, a read-only folder) are counted and named on the next line that is,
// never left half-written, and the cause goes to standard error once. Once the file
// reaches 2000001 bytes it is cut back to exactly its last 1000000 bytes;
// the bytes before them join the end of "ambervale.log.1". That copy grows
// to at most 10000000 bytes; then the older copies move one place on, up to
// "ambervale.log.5" (the oldest is dropped), and a new "ambervale.log.1"
// begins: about 50 MB of history besides the log.
class AmbervaleFileLogger {
public:
    static void logLine(const std::string& message, const std::string& category) noexcept;

    // The same line, but on return it is in the file (after every line queued
    // before it); the system-log mirror is written on the calling thread.
    // Answers whether the line reached the file. Never call it from the
    // logger's own thread.
    static bool logLineSync(const std::string& message, const std::string& category) noexcept;

    // The Logs folder, created when missing (creation errors are ignored, so
    // deleting it while the host runs is harmless).
    static std::filesystem::path logsDirectory() noexcept;
    static std::filesystem::path logFileURL() noexcept;
    // "reports" in the Logs folder, created when missing.
    static std::filesystem::path reportsDirectory() noexcept;

    // Stores a client's Markdown report as "<stamp>-<slug>.md" in the reports
    // folder and logs it; answers the file's path even when the write failed.
    static std::filesystem::path saveClientReport(const std::string& body, const std::string& source,
                                                  const std::optional<std::string>& title) noexcept;

    // The end of the log for display: at most maxBytes bytes, starting at a
    // whole line when the file was cut, invalid UTF-8 replaced by U+FFFD;
    // "(no log yet)" when the file is missing or empty. When the log holds
    // fewer bytes, the end of "ambervale.log.1" comes before them.
    static std::string logTail(std::size_t maxBytes) noexcept;

    // Opens a file manager window with the log file / the reports folder
    // selected (the folder alone where the file manager cannot select).
    static void revealLogInFinder() noexcept;
    static void revealReportsInFinder() noexcept;

    // Points the logger at another Logs folder (lines already queued are
    // written first). The folder is otherwise taken from AppFolders once.
    static void setLogsFolderForTesting(const std::filesystem::path& folder) noexcept;
    // Mirrors to another system log; nullptr restores syslog.
    static void setSystemLogForTesting(std::shared_ptr<ISystemLog> systemLog) noexcept;
    // Reveals through another file manager; nullptr restores the desktop's.
    static void setFileManagerForTesting(std::shared_ptr<IFileManager> fileManager) noexcept;

    static constexpr std::uintmax_t kTrimThreshold = 2000001;
    static constexpr std::uintmax_t kTrimmedSize = 1000000;
    static constexpr std::uintmax_t kOlderCopyLimit = 10000000;
    static constexpr int kOlderCopies = 5;
};

}  // namespace velto
