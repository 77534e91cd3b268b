#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/IServicePublisher.hpp"

namespace velto {

// Announces this host on the local network: one "_velto-ambervale._tcp"
// service whose TXT record carries the service ports, the SSH login name,
// the host name and the primary IPv4 address. The registration rides on a
// listener of its own (any port) that closes every connection at once; the
// real service ports travel in the TXT record. start and stop run on the main
// actor; the registration's outcome arrives on the publisher's thread and is
// only logged and kept in an atomic flag.
class BonjourAdvertiser {
public:
    // Announces through Avahi.
    BonjourAdvertiser();
    explicit BonjourAdvertiser(std::shared_ptr<IServicePublisher> publisher);
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Replaces any current announcement. Throws velto::Error when the
    // listener cannot be created (and then advertises nothing). A host with no
    // announcement service is not an error: it is logged as
    // "mDNS through Avahi unavailable: <reason>" and nothing is advertised.
    void start(const std::string& name, int sshPort, int agentPort, int mediaPort,
               const std::map<std::string, std::string>& extraTXT);
    void stop();
    // True from the registration's success until it fails or is withdrawn.
    bool isAdvertising() const;

    // The TXT record: "sshPort", "agentPort", "mediaPort", "user", "host"
    // (the host name with blanks as "-", plus ".local"; "localhost" when
    // there is none) and "ip" (the primary IPv4 address, else "127.0.0.1"),
    // then every extra entry with a non-empty value, replacing a key of the
    // same name.
    static std::map<std::string, std::string> txtRecord(int sshPort, int agentPort, int mediaPort,
                                                        const std::map<std::string, std::string>& extraTXT,
                                                        const std::string& hostName,
                                                        const std::optional<std::string>& primaryIPv4);

    // The name the system reports for this host (gethostname), "" when none.
    static std::string systemHostName();

private:
    class ClosingListener;

    std::shared_ptr<IServicePublisher> publisher_;
    // Shared with the publication's handler, which may run on another thread.
    std::shared_ptr<std::atomic<bool>> advertising_;
    std::unique_ptr<ClosingListener> listener_;
    std::unique_ptr<IServicePublication> publication_;
};

}  // namespace velto
