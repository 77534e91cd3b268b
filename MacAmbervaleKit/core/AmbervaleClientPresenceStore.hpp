#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleClientPresence.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/LogThrottle.hpp"
#include "MacAmbervaleKit/core/Published.hpp"

namespace velto {

// The clients connected right now, in joining order, with the counts the
// window shows and the text of the last join notice. Memory only. Belongs to
// the main actor: every call and every observer runs there. The published
// values are written only by the store; observers subscribe to them.
class AmbervaleClientPresenceStore {
public:
    explicit AmbervaleClientPresenceStore(Clock& clock = SystemClock::shared(),
                                          std::shared_ptr<UnprovenLogBudget> budget = UnprovenLogBudget::shared());
    AmbervaleClientPresenceStore(const AmbervaleClientPresenceStore&) = delete;
    AmbervaleClientPresenceStore& operator=(const AmbervaleClientPresenceStore&) = delete;

    Published<std::vector<AmbervaleClientPresence>> clients;
    Published<std::optional<std::string>> lastJoinNotice;
    Published<std::optional<Date>> lastJoinAt;

    // Whether the client has proved itself (the PIN, a key or a ticket). The
    // lines about one that has not are written once a second per label and
    // within the log's host-wide share for such clients: every agent
    // connection joins, a flood of them too.
    enum class Standing { proven, unproven };

    // Adds a client, sets the notice and its time, logs; answers the new id.
    std::string join(const std::string& kind, const std::string& label, Standing standing = Standing::proven);
    // Removes every entry with the id and logs; an unknown id changes nothing.
    void leave(const std::string& id, Standing standing = Standing::proven);

    // The standing of the latest join, whose notice a line may follow, and
    // the throttle such lines go through when it was unproven.
    Standing lastJoinStanding() const { return lastJoinStanding_; }
    const std::shared_ptr<LogThrottle>& unprovenLog() const { return unprovenLog_; }
    // Forgets every client and the notice; the time of the last join stays.
    void clear();

    int connectionCount() const;
    // The largest count among the kinds "ssh", "agent" and "media" (one
    // person often holds one of each), and at least 1 while anyone is here.
    int userCount() const;

private:
    void log(const std::string& key, const std::string& message, Standing standing);

    Clock& clock_;
    Standing lastJoinStanding_ = Standing::proven;
    std::shared_ptr<LogThrottle> unprovenLog_;
};

}  // namespace velto
