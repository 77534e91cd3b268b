#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/JSONDate.hpp"

namespace velto {

// Keeps the host usable after a crash. install() arms the signal-level guard
// (native/CrashSignalGuard.hpp), which logs a fatal signal or an uncaught
// exception, stamps "crash.stamp" and relaunches the host with its own
// arguments unless the previous crash was less than 45 s earlier. The runtime
// keeps "accepting.flag" while it accepts clients, so the relaunched host
// knows to resume; both files live in the Logs folder next to the log.
class AmbervaleCrashGuard {
public:
    // Once per process, before anything else can crash the host. Relaunches
    // run this process's executable with this process's arguments.
    static void install() noexcept;

    // A breadcrumb that survives an immediate crash: appended to the log on
    // the calling thread, then logged again through the file logger.
    static void log(const std::string& message, const std::string& category) noexcept;

    static void setAccepting(bool on) noexcept;
    static bool isAcceptingFlagPresent() noexcept;

    // "recovered after crash (stamp=…) — Accepting will resume if it was on"
    // when the stamp is less than 120 s old (and logged in "recover"); nothing
    // when there is no stamp, or it is older, in the future or not a number.
    static std::optional<std::string> recoverAfterCrash() noexcept;
    static std::optional<std::string> recoverAfterCrash(Date now) noexcept;

    // Starts this host again, with the arguments it was started with, once
    // this process has ended (the same detached start as after a crash).
    // Nothing happens when install() has not run.
    static void relaunchAfterExit() noexcept;
    // The arguments this process was started with, argv[0] first.
    static std::vector<std::string> launchArguments() noexcept;

    // Removes the stamp and the flag and logs "clean exit" in "crash".
    static void markCleanExit() noexcept;

    // Runs body; an exception escaping it is logged and its message answered
    // instead of ending the host.
    static std::optional<std::string> catchingException(const std::function<void()>& body) noexcept;

    static std::filesystem::path crashStampURL() noexcept;
    static std::filesystem::path acceptingFlagURL() noexcept;
};

}  // namespace velto
