#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/proxy/ProxyHelperApprovalStatus.hpp"
#include "platform/IUserNotifications.hpp"
#include "protocol/proxy/ProxyHelperReply.hpp"
#include "protocol/proxy/ProxyHelperWire.hpp"

namespace velto {

// The host's side of the privileged proxy helper: whether it is registered
// and approved, the five calls over its socket (one connection per call),
// whether the running helper speaks this build's protocol, and reloading a
// stale one. Before a request leaves, the server must prove to be root and
// its socket folder must be writable by root alone, so no other account can
// stand in for the helper.
class AmbervaleProxyHelper {
public:
    using Availability = ProxyHelperApprovalStatus::Availability;

    struct Locations {
        std::filesystem::path bundle;          // VeltoMacAmbervale.app
        std::filesystem::path requestFile;     // the registration request in the app folder
        std::filesystem::path allowList;       // written by the administrator's approval
        std::filesystem::path socketPath;
        std::filesystem::path approvedHelper;  // the root-owned copy
        uid_t serverUid = 0;                   // who must own the server and its folder
        uid_t uid = 0;                         // this account

        static Locations standard(const std::filesystem::path& bundle);
        // The bundle this program runs from: the folder above the one
        // holding its executable (<bundle>/bin/VeltoMacAmbervale).
        static std::filesystem::path runningBundle();
    };

    struct Currency {
        enum class Kind { current, stale, unavailable };
        Kind kind = Kind::unavailable;
        std::optional<std::int64_t> version;
        bool operator==(const Currency&) const = default;
    };

    struct RegistrationOutcome {
        Availability availability;
        std::optional<std::string> error;
        bool operator==(const RegistrationOutcome&) const = default;
    };

    // One call in flight: its connection, and the first answer it got.
    class Pending {
    public:
        explicit Pending(int fd);
        ~Pending();
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;

        // The first answer wins.
        void resolve(bool ok, const std::string& json);
        // A transport failure, as a failed reply the caller can recognise.
        void fail(const std::string& reason);
        // Reads the response until the time-out, closes the connection,
        // decodes; none on time-out or a text that is no reply.
        std::optional<ProxyHelperReply> wait(double timeoutSeconds);

    private:
        std::mutex lock_;
        bool ok_ = false;
        std::string json_;
        int fd_;
    };

    // Sleeps of the reload's waits; tests pass one that returns at once.
    using Sleep = std::function<void(double seconds)>;

    AmbervaleProxyHelper(Locations locations, std::shared_ptr<IUserNotifications> notifications, Sleep sleep = {});

    static constexpr const char* communicationFailurePrefix = "Couldn’t communicate with a helper application: ";

    bool helperInBundle() const;
    Availability availability() const;
    RegistrationOutcome register_();
    Availability unregister();
    bool openLoginItems();

    std::shared_ptr<Pending> sendStatus();
    std::shared_ptr<Pending> sendReload();
    std::shared_ptr<Pending> sendClearPAC();
    std::shared_ptr<Pending> sendSetPAC(const std::string& url);
    std::shared_ptr<Pending> sendSetHTTP(const std::string& host, std::int64_t port, const std::vector<std::string>& bypass);

    std::optional<ProxyHelperReply> status(double timeout);
    std::optional<ProxyHelperReply> reload(double timeout);
    std::optional<ProxyHelperReply> clearPAC(double timeout);
    std::optional<ProxyHelperReply> setPAC(const std::string& url, double timeout);
    std::optional<ProxyHelperReply> setHTTP(const std::string& host, std::int64_t port,
                                            const std::optional<std::vector<std::string>>& bypass, double timeout);

    static bool isCommunicationFailure(const std::string& detail);
    Currency currency(double timeout);
    RegistrationOutcome reloadDaemon();

    // The administrator's command that approves this account.
    std::string approvalCommand() const;
    // The command that approves `at.uid` for the helper inside `at.bundle`.
    static std::string approvalCommand(const Locations& at);

private:
    std::shared_ptr<Pending> send(const ProxyHelperWire::Request& request);

    Locations locations_;
    std::shared_ptr<IUserNotifications> notifications_;
    Sleep sleep_;
};

}  // namespace velto
