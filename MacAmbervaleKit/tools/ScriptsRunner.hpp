#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MacAmbervaleKit/files/PathJailRoots.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"
#include "protocol/wire/AmbervaleMacScript.hpp"
#include "protocol/wire/AmbervaleMacScriptRunResult.hpp"

namespace velto {

// Runs a registered or ad-hoc script inside the requester's path jail, with a
// time-out, and hands back its capped output.
//
// Every path the run touches is checked first: the script (code 40), the
// working directory (41) and each argument that looks like a path (42); an
// escape is logged once and nothing starts. An executable file (an ELF
// program, or a "#!" script the kernel starts) runs directly, any other file
// as "/bin/bash <path> <arguments>"; AppleScript has no interpreter on this
// host and is answered without running anything.
//
// A teammate's run (isolation armed) runs in the teammate sandbox, and is
// refused with the cause when the sandbox cannot be made.
//
// The child leads its own process group, and while it runs the group is
// listed for the host's stop and crash guard. A time-out sends SIGTERM,
// then 0.5 s later SIGINT and SIGKILL, to the group. After the child ends,
// its pipes are read for at most 2 s more, so a background process that keeps
// them open cannot hold the reply.
//
// The calls block until the run has ended: callers on the main actor await
// them through BlockingWork::runAlone, so a long run holds none of the
// workers other clients' requests share. Runs are independent; any number
// may run at once.
class ScriptsRunner {
public:
    using Environment = std::map<std::string, std::string>;

    // One ad-hoc run ("scripts.exec").
    struct Invocation {
        std::string path{};
        std::vector<std::string> arguments{};
        // Absent or blank: the script's own folder.
        std::optional<std::string> workingDirectory{};
        std::optional<std::int64_t> timeoutSeconds{};
        // Absent: the child reads the null device.
        std::optional<std::string> standardInput{};
        std::string label{};
    };

    // Who a run is for: the owner (no teammate; the host's environment), or
    // a teammate under isolation ("u_<id>") with the session values the
    // gates computed for it, laid over the host's environment as for the
    // teammate's SSH commands.
    struct Requester {
        std::optional<std::string> sshUserName{};
        std::optional<Environment> environment{};
        // The teammate the run is for, decided when its request was
        // admitted: its run is confined whatever isolation is by then.
        std::optional<std::string> tenantID{};
    };

    static constexpr std::int64_t defaultTimeoutSeconds = 180;
    static constexpr std::int64_t smallestTimeoutSeconds = 5;
    static constexpr std::int64_t largestTimeoutSeconds = 600;
    static constexpr std::chrono::milliseconds terminationPause{500};
    static constexpr std::chrono::milliseconds captureDeadline{2000};
    // Bytes kept of each stream; the rest is read and dropped.
    static constexpr std::size_t keptBytesPerStream = 8 * 1024 * 1024;
    static constexpr std::size_t largestOutputCharacters = 80000;
    static constexpr std::string_view truncationMark = "\n\xE2\x80\xA6(truncated)";

    // isolation: where a teammate's roots come from; none means never armed.
    explicit ScriptsRunner(std::shared_ptr<ITeamIsolation> isolation = nullptr);

    // A registered script; no time-out means 180 s; no standard input.
    AmbervaleMacScriptRunResult run(const AmbervaleMacScript& script, std::optional<std::int64_t> timeoutSeconds,
                                    const Requester& requester, const std::filesystem::path& projectsRoot) const;

    // An ad-hoc run, reported with id "exec" and the label as its name.
    AmbervaleMacScriptRunResult exec(const Invocation& invocation, const Requester& requester,
                                     const std::filesystem::path& projectsRoot) const;

    // The effective time-out: 180 when none is given; at most 600, and 5 for
    // anything below 6.
    static std::int64_t clampedTimeout(std::optional<std::int64_t> requested);

    // Captured bytes as result text: invalid UTF-8 repaired with U+FFFD, then
    // cut to the first 80000 user-perceived characters plus the mark.
    static std::string outputText(std::string_view bytes);

    // Whether a file is AppleScript: its name ends in .applescript, .scpt or
    // .scptd, or it begins with the compiled-script magic "FasdUAS" or a "#!"
    // line naming osascript.
    static bool isAppleScript(const std::filesystem::path& path);

    // Ends every script still running (the host is stopping).
    static void endRunningScripts() noexcept;

    // The jail roots of a requester.
    PathJailRoots rootsFor(const Requester& requester, const std::filesystem::path& projectsRoot) const;
    // The teammate a run is for: the requester's tenantID, else the team
    // user's while isolation is armed; none for the owner.
    std::optional<std::string> tenantOf(const Requester& requester) const;

private:
    AmbervaleMacScriptRunResult runScript(const AmbervaleMacScript& script, std::optional<std::int64_t> timeoutSeconds,
                                          const std::optional<std::string>& standardInput,
                                          const Requester& requester,
                                          const std::filesystem::path& projectsRoot) const;

    std::shared_ptr<ITeamIsolation> isolation_;
};

}  // namespace velto
