#pragma once

#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/AmbervaleClientPresence.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/Published.hpp"

namespace velto {

// The clients connected right now, in joining order, with the counts the
// window shows and the text of the last join notice. Memory only. Belongs to
// the main actor: every call and every observer runs there. The published
// values are written only by the store; observers subscribe to them.
class AmbervaleClientPresenceStore {
public:
    explicit AmbervaleClientPresenceStore(Clock& clock = SystemClock::shared());
    AmbervaleClientPresenceStore(const AmbervaleClientPresenceStore&) = delete;
    AmbervaleClientPresenceStore& operator=(const AmbervaleClientPresenceStore&) = delete;

    Published<std::vector<AmbervaleClientPresence>> clients;
    Published<std::optional<std::string>> lastJoinNotice;
    Published<std::optional<Date>> lastJoinAt;

    // Adds a client, sets the notice and its time, logs; answers the new id.
    std::string join(const std::string& kind, const std::string& label);
    // Removes every entry with the id and logs; an unknown id changes nothing.
    void leave(const std::string& id);
    // Forgets every client and the notice; the time of the last join stays.
    void clear();

    int connectionCount() const;
    // The largest count among the kinds "ssh", "agent" and "media" (one
    // person often holds one of each), and at least 1 while anyone is here.
    int userCount() const;

private:
    Clock& clock_;
};

}  // namespace velto
