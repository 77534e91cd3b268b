#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/isolation/ITeamIsolation.hpp"

namespace velto {

class TeamIsolationController;

// Links the owner's developer tools (node of the version manager, language
// tool chains, git, ...) into each teammate's tenant "bin" folder and puts
// that folder first on the PATH of the teammate's commands and shells, so a
// teammate whose home is not the owner's still finds them.
//
// The "bin" folder belongs to the teammate, so everything there is done
// below a descriptor of it opened without following links: a "bin" that is
// a link is refused, and entries are read, removed and made with fstatat,
// unlinkat and symlinkat. The signing wrappers in it ("xcodebuild",
// "codesign", "xcrun", "notarytool") are never linked nor replaced. Only
// teammate ids of the form 8-4-4-4-12 hexadecimal digits become folders.
//
// A sync runs at most once per teammate in 30 s (on the clock), marked
// before the file work, so a failing one is not retried sooner. Callable
// from any thread; the lock covers only that mark.
class TenantHostToolsStore {
public:
    // Where the owner's tools are looked for.
    struct HostFolders {
        std::filesystem::path home;
        // After the home's own tool folders: "/opt/homebrew/bin",
        // "/usr/local/bin", "/usr/bin", "/bin".
        std::vector<std::filesystem::path> systemFolders;
        // The application's own PATH; only its absolute entries count.
        std::string searchPath;

        // The application user's home, the system folders and $PATH.
        static HostFolders current();
    };

    static constexpr Clock::Duration kSyncInterval = std::chrono::seconds(30);

    TenantHostToolsStore(std::shared_ptr<ITeamIsolation> isolation, Clock& clock = SystemClock::shared(),
                         HostFolders folders = HostFolders::current());

    // The process's store, over the process's isolation controller.
    static TenantHostToolsStore& shared();

    // Makes the controller sync a newly admitted teammate and put the
    // teammate's "bin" first on every session's PATH through this store.
    // The store must outlive the controller's use of it.
    void attachTo(TeamIsolationController& controller);

    // Links the tools for the teammate while isolation is armed; never fails
    // towards the caller. Blocks on the file system.
    void sync(const std::string& userID);
    // sync, then the teammate's "bin" first on the environment's PATH
    // (absent: "/usr/bin:/bin") unless it is the first entry already.
    void sessionPATH(const std::string& userID, std::map<std::string, std::string>& environment);

    // Tool name → the standardised path to link, for the owner's folders:
    // the node family from the first folder with node, then each of the
    // host tool names from the first folder that has it.
    static std::map<std::string, std::string> chooseTools(const HostFolders& folders);
    // The folders searched, in order, each once: node versions newest
    // first, the home's tool folders, the system folders, the PATH.
    static std::vector<std::filesystem::path> toolFolders(const HostFolders& folders);
    // The folders of the owner's home the chosen tools live in, shown
    // read-only in a teammate's sandbox: a node installation whole (its
    // "bin" and "lib/node_modules"), any other tool's folder alone, never
    // the home itself nor a folder holding `keptAway` (the application
    // folder); the same for the tool's real place when it is a link. Tools
    // outside the home add nothing: the system is shown anyway.
    static std::vector<std::filesystem::path> sandboxFolders(const HostFolders& folders,
                                                             const std::filesystem::path& keptAway);
    // An id of 8-4-4-4-12 hexadecimal digits, the only ones that name folders.
    static bool isTenantID(const std::string& userID);
    // Version names compared with runs of digits as numbers: true when a
    // is the newer ("v20.11.0" before "v18.19.1", "v10.0.0" before "v9.8.0").
    static bool newerVersionName(const std::string& a, const std::string& b);

private:
    bool passesThrottle(const std::string& userID);
    std::size_t linkTools(const std::filesystem::path& tenantRoot, const std::string& userID) const;

    std::shared_ptr<ITeamIsolation> isolation_;
    Clock& clock_;
    HostFolders folders_;
    std::mutex lock_;
    std::map<std::string, Clock::TimePoint> lastSyncAt_;
};

}  // namespace velto
