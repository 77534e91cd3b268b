#include "MacAmbervaleKit/core/AmbervaleClientPresenceStore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using namespace std::chrono_literals;

class AmbervaleClientPresenceStoreTests : public ::testing::Test {
protected:
    AmbervaleClientPresenceStoreTests() { AmbervaleFileLogger::setLogsFolderForTesting(logs_.path()); }

    // The "[clients]" lines logged so far, without their time stamps.
    std::vector<std::string> clientLines() {
        AmbervaleFileLogger::logLineSync("flush", "test");
        std::vector<std::string> out;
        std::string text = test::readFile(AmbervaleFileLogger::logFileURL());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            auto tag = line.find(" [clients] ");
            if (tag != std::string::npos) out.push_back(line.substr(tag + 11));
            start = end + 1;
        }
        return out;
    }

    test::TempDir logs_;
    ManualClock clock_;
    AmbervaleClientPresenceStore store_{clock_};
};

TEST_F(AmbervaleClientPresenceStoreTests, UserCountIsTheLargestKindCount) {
    struct Case {
        std::vector<std::string> kinds;
        int users;
    };
    const Case cases[] = {
        {{}, 0},
        {{"media"}, 1},
        {{"usb"}, 1},
        {{"SSH", "Agent"}, 1},
        {{"ssh", "agent", "agent"}, 2},
        {{"ssh", "ssh", "ssh", "agent"}, 3},
        {{"media", "agent", "media", "ssh", "media"}, 3},
    };
    for (const Case& c : cases) {
        AmbervaleClientPresenceStore store(clock_);
        for (const auto& kind : c.kinds) store.join(kind, "x");
        EXPECT_EQ(store.userCount(), c.users) << c.kinds.size() << " clients";
        EXPECT_EQ(store.connectionCount(), static_cast<int>(c.kinds.size()));
    }
}

TEST_F(AmbervaleClientPresenceStoreTests, JoinRecordsTheClientAndTheNotice) {
    const Date joinedAt = clock_.date();
    std::string id = store_.join("ssh", "SSH · authenticated");

    ASSERT_EQ(store_.clients.value().size(), 1u);
    EXPECT_EQ(store_.clients.value()[0], (AmbervaleClientPresence{id, "ssh", "SSH · authenticated", joinedAt}));
    EXPECT_EQ(store_.lastJoinNotice.value(), "Client connected\n\nUsers online: 1\nConnections: 1\nSSH · authenticated");
    EXPECT_EQ(store_.lastJoinAt.value(), joinedAt);
    EXPECT_EQ(id.size(), 36u);

    clock_.advance(5s);
    store_.join("agent", "agent 192.168.1.9");
    store_.join("agent", "agent 192.168.1.10");
    EXPECT_EQ(store_.lastJoinNotice.value(), "Client connected\n\nUsers online: 2\nConnections: 3\nagent 192.168.1.10");
    EXPECT_EQ(store_.lastJoinAt.value(), joinedAt + 5s);
    EXPECT_EQ(clientLines(), (std::vector<std::string>{"client + ssh SSH · authenticated users=1 planes=1",
                                                       "client + agent agent 192.168.1.9 users=1 planes=2",
                                                       "client + agent agent 192.168.1.10 users=2 planes=3"}));
}

TEST_F(AmbervaleClientPresenceStoreTests, EveryJoinGetsItsOwnId) {
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.insert(store_.join("ssh", "SSH · authenticated"));
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(store_.connectionCount(), 3);
}

TEST_F(AmbervaleClientPresenceStoreTests, LeaveRemovesOnceAndKeepsTheOrder) {
    store_.join("agent", "a");
    std::string b = store_.join("agent", "b");
    store_.join("media", "c");
    store_.leave(b);
    store_.leave(b);
    store_.leave("no such id");

    std::vector<std::string> labels;
    for (const auto& client : store_.clients.value()) labels.push_back(client.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"a", "c"}));
    auto lines = clientLines();
    ASSERT_EQ(lines.size(), 4u);  // three joins, one leave
    EXPECT_EQ(lines[3], "client \u2212 id=" + b.substr(0, 8) + " total=2");
}

TEST_F(AmbervaleClientPresenceStoreTests, ClearForgetsClientsAndNoticeButNotTheTime) {
    store_.join("ssh", "one");
    store_.join("agent", "two");
    const Date lastJoin = *store_.lastJoinAt.value();
    store_.clear();
    EXPECT_TRUE(store_.clients.value().empty());
    EXPECT_FALSE(store_.lastJoinNotice.value());
    EXPECT_EQ(store_.lastJoinAt.value(), lastJoin);
    EXPECT_EQ(store_.userCount(), 0);
    EXPECT_EQ(clientLines().size(), 2u);  // clear writes no line
}

TEST_F(AmbervaleClientPresenceStoreTests, ObserversSeeTheCountsThatBelongToTheNewList) {
    std::vector<std::pair<int, int>> seen;  // (connections, users) at each change of clients
    std::vector<std::optional<std::string>> notices;
    auto a = store_.clients.subscribe(
        [&](const auto&) { seen.emplace_back(store_.connectionCount(), store_.userCount()); });
    auto b = store_.lastJoinNotice.subscribe([&](const auto& notice) { notices.push_back(notice); });
    std::string id = store_.join("ssh", "s");
    store_.join("agent", "a");
    store_.leave(id);
    store_.clear();
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {1, 1}, {0, 0}}));
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_FALSE(notices.back());
}

// Every agent connection joins, also one that never gives the PIN: such
// joins and leaves are logged once a second per label and within the log's
// host-wide share for clients without proof, while the list itself holds
// every one of them. A proven client's lines are all written.
TEST_F(AmbervaleClientPresenceStoreTests, UnprovenClientsAreLoggedWithinTheHostWideShare) {
    auto budget = std::make_shared<UnprovenLogBudget>(clock_, UnprovenLogBudget::Settings{20, 10});
    AmbervaleClientPresenceStore store(clock_, budget);
    using Standing = AmbervaleClientPresenceStore::Standing;
    std::vector<std::string> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(store.join("agent", "Agent · 10.0.0." + std::to_string(i), Standing::unproven));
    EXPECT_EQ(store.lastJoinStanding(), Standing::unproven);
    EXPECT_EQ(store.connectionCount(), 30);
    for (int i = 0; i < 3; ++i) store.join("ssh", "SSH · authenticated");
    EXPECT_EQ(store.lastJoinStanding(), Standing::proven);
    clock_.advance(1s);
    for (const auto& id : ids) store.leave(id, Standing::unproven);
    EXPECT_EQ(store.connectionCount(), 3);

    const auto lines = clientLines();
    const auto count = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("client + agent"), 10) << "the budget's burst";
    EXPECT_EQ(count("client + ssh"), 3);
    EXPECT_EQ(count("client \u2212"), 10) << "a second refills the budget up to its burst";
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const auto& line) { return line.find("(20 held back host-wide)") != std::string::npos; }),
              lines.end());
}

}  // namespace
}  // namespace velto
