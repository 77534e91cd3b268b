#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/ssh/shell/ShellProcess.hpp"
#include "MacAmbervaleKit/ssh/exec/SpawnArgKeepAlive.hpp"

namespace velto {

// The process-wide table of parked shells: shells whose client went away
// while they ran, kept with their terminal open until a later shell request
// names the same shell session id. It bounds how long a shell stays parked
// and how many are parked at once, and ends the shells it lets go. It also
// holds the vocabulary of the shell session protocol.
//
// Ids are chosen by clients, so each SSH user has ids of their own: with team
// isolation armed, a teammate who names another teammate's id gets a shell
// of their own, never the other's (which runs in the other's workspace).
class DurableShellSessionStore {
public:
    // A shell with its terminal, travelling between the attach that serves
    // it and the store. Whoever holds the record owns the master descriptor:
    // the record closes it when it goes.
    class ParkedSession {
    public:
        ParkedSession(std::string id, int masterFD, std::shared_ptr<ShellProcess> process,
                      std::shared_ptr<SpawnArgKeepAlive> keepAlive, Clock::TimePoint now);
        ~ParkedSession();
        ParkedSession(const ParkedSession&) = delete;
        ParkedSession& operator=(const ParkedSession&) = delete;

        void setAttached(bool attached, Clock::TimePoint now);
        void closeMaster();

        const std::string id;
        // The SSH user the shell belongs to; only that user takes it back.
        std::string owner;
        int masterFD;
        const pid_t childPID;
        const std::shared_ptr<ShellProcess> process;
        const std::shared_ptr<SpawnArgKeepAlive> keepAlive;
        // Output read from the terminal that no client has received yet; the
        // next attach sends it first.
        std::string pendingOutput;
        Clock::TimePoint parkedAt;
        bool isAttached = false;
    };

    static constexpr std::string_view sessionIdEnvKey = "VELTO_SHELL_SESSION_ID";
    static constexpr std::string_view forceNewEnvKey = "VELTO_SHELL_FORCE_NEW";
    static constexpr std::string_view markerPrefix = "\x1b]777;velto-shell;";
    static constexpr char markerTerminator = '\x07';
    static constexpr std::chrono::seconds maxParkSeconds{7200};
    // The most shells one owner may have parked at once.
    static constexpr std::size_t maxSessions = 16;

    explicit DurableShellSessionStore(const Clock& clock);
    ~DurableShellSessionStore();
    DurableShellSessionStore(const DurableShellSessionStore&) = delete;
    DurableShellSessionStore& operator=(const DurableShellSessionStore&) = delete;

    // The store of the process, on the system clock, created on first use.
    static DurableShellSessionStore& shared();

    const Clock& clock() const { return clock_; }

    // Parks a shell whose client went away. When its owner already has
    // maxSessions parked, that owner's shell parked longest ago is ended; a
    // shell its owner already parked under the same id is ended too. One
    // user's parking never ends another user's shell.
    void park(std::unique_ptr<ParkedSession> record);
    // Takes a parked shell of `owner` back for a new attach; none for an
    // empty or unknown id or a shell that has ended (its terminal is then
    // closed).
    std::unique_ptr<ParkedSession> reattach(const std::string& id, const std::string& owner = {});
    // Ends the shell `owner` parked under the id, if any.
    void discard(const std::string& id, const std::string& owner = {});

    // The ids parked now, of every owner, in table order.
    std::vector<std::string> parkedIDs() const;

    static std::string marker(std::string_view kind, std::string_view id);
    // The kind and id of the first complete marker in the text.
    static std::optional<std::pair<std::string, std::string>> parseMarker(std::string_view text);
    // The text without its complete markers (an unterminated one stays).
    static std::string strippingMarkers(std::string_view text);

private:
    void pruneExpired();
    // Ends the owner's shells parked longest ago until they are within the cap.
    void evictOverCap(const std::string& owner);
    static void endParked(ParkedSession& record);

    const Clock& clock_;
    mutable std::mutex lock_;
    using Key = std::pair<std::string, std::string>;  // owner, id
    std::map<Key, std::unique_ptr<ParkedSession>> sessions_;
};

}  // namespace velto
