#pragma once

namespace velto {

// The state of the host's entry among the programs the desktop starts at login.
enum class LoginItemStatus {
    notRegistered,     // no entry
    enabled,           // the desktop starts the host at login
    requiresApproval,  // an entry exists but the desktop's session settings turned it off
    notFound,          // an entry exists but the program it starts is gone
    unknown,           // an entry that cannot be read or is not ours to interpret
};

// Opening the host when the owner logs in. Calls are quick and may run on
// the main actor; changes throw velto::Error when they could not be made.
class ILoginItem {
public:
    virtual ~ILoginItem() = default;

    virtual LoginItemStatus status() const = 0;
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

}  // namespace velto
