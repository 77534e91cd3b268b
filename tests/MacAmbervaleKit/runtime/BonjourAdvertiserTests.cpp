#include "MacAmbervaleKit/runtime/BonjourAdvertiser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "MacAmbervaleKit/reach/AmbervaleAddressCatalog.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "support/FakeServicePublisher.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using Event = ServicePublicationEvent;
using TXT = std::map<std::string, std::string>;

enum class Outcome { closedAtOnce, refused, other };

// Connects to 127.0.0.1:port and reads: a listener that closes at once gives
// end of file; a port nobody listens on refuses.
Outcome probe(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{30, 0};  // only a guard against hanging on a broken listener
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Outcome outcome = Outcome::other;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED) outcome = Outcome::refused;
    } else {
        char byte;
        ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) outcome = Outcome::closedAtOnce;
    }
    ::close(fd);
    return outcome;
}

class BonjourAdvertiserTests : public ::testing::Test {
protected:
    BonjourAdvertiserTests() { AmbervaleFileLogger::setLogsFolderForTesting(logs_.path()); }

    std::string bonjourLines() {
        AmbervaleFileLogger::logLineSync("flush", "test");
        std::string text = test::readFile(AmbervaleFileLogger::logFileURL());
        std::string out;
        std::size_t at = 0;
        const std::string category = "[mdns] ";
        while ((at = text.find(category, at)) != std::string::npos) {
            std::size_t end = text.find('\n', at);
            out += text.substr(at + category.size(), end - at - category.size()) + "\n";
            at = end;
        }
        return out;
    }

    test::TempDir logs_;
    std::shared_ptr<FakeServicePublisher> publisher_ = std::make_shared<FakeServicePublisher>();
    BonjourAdvertiser advertiser_{publisher_};
};

TEST_F(BonjourAdvertiserTests, TXTRecordFromPortsHostAndExtras) {
    EXPECT_EQ(BonjourAdvertiser::txtRecord(2222, 27821, 27822, {}, "My Work Mac", "192.168.1.20"),
              (TXT{{"sshPort", "2222"},
                   {"agentPort", "27821"},
                   {"mediaPort", "27822"},
                   {"user", "velto"},
                   {"host", "My-Work-Mac.local"},
                   {"ip", "192.168.1.20"}}));

    auto bare = BonjourAdvertiser::txtRecord(1, 2, 3, {}, "", std::nullopt);
    EXPECT_EQ(bare["host"], "localhost.local");
    EXPECT_EQ(bare["ip"], "127.0.0.1");

    TXT extras{{"inputPort", "27824"}, {"did", ""}, {"iso", "1"}, {"user", ""}};
    auto withExtras = BonjourAdvertiser::txtRecord(1, 2, 3, extras, "h", "10.0.0.2");
    EXPECT_EQ(withExtras["inputPort"], "27824");
    EXPECT_EQ(withExtras["iso"], "1");
    EXPECT_FALSE(withExtras.contains("did"));  // empty values are skipped...
    EXPECT_EQ(withExtras["user"], "velto");    // ...also over an advertiser key
    auto replaced = BonjourAdvertiser::txtRecord(1, 2, 3, {{"user", "u_42"}, {"sshPort", "9"}}, "h", {});
    EXPECT_EQ(replaced["user"], "u_42");
    EXPECT_EQ(replaced["sshPort"], "9");
}

TEST_F(BonjourAdvertiserTests, PublishesTheServiceOnItsOwnClosingListener) {
    advertiser_.start("Velto · test", 2222, 27821, 27822, {{"inputPort", "27824"}});
    auto registrations = publisher_->registrations();
    ASSERT_EQ(registrations.size(), 1u);
    const ServiceRegistration& r = registrations[0];
    EXPECT_EQ(r.name, "Velto · test");
    EXPECT_EQ(r.type, "_velto-ambervale._tcp");
    EXPECT_FALSE(r.domain);
    ASSERT_NE(r.port, 0);
    TXT txt(r.txt.begin(), r.txt.end());
    EXPECT_EQ(txt, BonjourAdvertiser::txtRecord(
                       2222, 27821, 27822, {{"inputPort", "27824"}}, BonjourAdvertiser::systemHostName(),
                       AmbervaleAddressCatalog::primaryHost(false)));
    EXPECT_EQ(probe(r.port), Outcome::closedAtOnce);
    EXPECT_EQ(probe(r.port), Outcome::closedAtOnce);
}

TEST_F(BonjourAdvertiserTests, AdvertisingFollowsTheRegistrationsOutcome) {
    advertiser_.start("Velto · test", 1, 2, 3, {});
    EXPECT_FALSE(advertiser_.isAdvertising());
    ASSERT_TRUE(publisher_->report({Event::State::registered, ""}));
    EXPECT_TRUE(advertiser_.isAdvertising());
    ASSERT_TRUE(publisher_->report({Event::State::failed, "Local name collision"}));
    EXPECT_FALSE(advertiser_.isAdvertising());
    // A failure is not retried.
    EXPECT_EQ(publisher_->registrations().size(), 1u);

    std::string ip = AmbervaleAddressCatalog::primaryHost(false).value_or("127.0.0.1");
    EXPECT_EQ(bonjourLines(), "mDNS through Avahi ready name=Velto · test ip=" + ip + "\nmDNS through Avahi failed: Local name collision\n");
}

TEST_F(BonjourAdvertiserTests, StartAgainReplacesTheAnnouncement) {
    advertiser_.start("Velto · a", 1, 2, 3, {});
    publisher_->report({Event::State::registered, ""});
    advertiser_.start("Velto · b", 1, 2, 3, {{"iso", "1"}});
    EXPECT_FALSE(advertiser_.isAdvertising());  // until the new one is registered
    EXPECT_EQ(publisher_->liveCount(), 1u);
    auto registrations = publisher_->registrations();
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(probe(registrations[0].port), Outcome::refused);
    EXPECT_EQ(probe(registrations[1].port), Outcome::closedAtOnce);
    publisher_->report({Event::State::registered, ""});
    EXPECT_TRUE(advertiser_.isAdvertising());
}

TEST_F(BonjourAdvertiserTests, StopWithdrawsAndClosesTheListener) {
    advertiser_.start("Velto · a", 1, 2, 3, {});
    publisher_->report({Event::State::registered, ""});
    advertiser_.stop();
    EXPECT_FALSE(advertiser_.isAdvertising());
    EXPECT_EQ(publisher_->liveCount(), 0u);
    EXPECT_EQ(probe(publisher_->registrations()[0].port), Outcome::refused);
    advertiser_.stop();  // stopping twice is harmless
}

TEST_F(BonjourAdvertiserTests, NoAnnouncementServiceIsLoggedNotThrown) {
    publisher_->setUnavailable("Daemon not running");
    EXPECT_NO_THROW(advertiser_.start("Velto · a", 1, 2, 3, {}));
    EXPECT_FALSE(advertiser_.isAdvertising());
    EXPECT_EQ(publisher_->liveCount(), 0u);
    EXPECT_EQ(probe(publisher_->registrations()[0].port), Outcome::refused);
    EXPECT_EQ(bonjourLines(), "mDNS through Avahi unavailable: Daemon not running\n");
}

TEST_F(BonjourAdvertiserTests, OutcomeAfterTheAdvertiserIsGoneIsStillLogged) {
    auto publisher = std::make_shared<FakeServicePublisher>();
    IServicePublisher::StateHandler captured;
    // A publisher whose handler outlives the publication (as a late event
    // from another thread would).
    struct Leaky final : IServicePublisher {
        IServicePublisher::StateHandler* out;
        std::shared_ptr<FakeServicePublisher> inner;
        std::unique_ptr<IServicePublication> publish(const ServiceRegistration& r, StateHandler h) override {
            *out = h;
            return inner->publish(r, std::move(h));
        }
    };
    auto leaky = std::make_shared<Leaky>();
    leaky->out = &captured;
    leaky->inner = publisher;
    {
        BonjourAdvertiser advertiser(leaky);
        advertiser.start("Velto · gone", 1, 2, 3, {});
    }
    ASSERT_TRUE(captured);
    captured({Event::State::registered, ""});
    EXPECT_NE(bonjourLines().find("mDNS through Avahi ready name=Velto · gone"), std::string::npos);
}

}  // namespace
}  // namespace velto
