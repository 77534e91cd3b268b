// Every store of host tools meets a document that does not decode the same
// way: one log line with its path and reason, the text kept as
// "<id>.json.corrupt-<time>", left out of the list, and never written over.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/tools/AutomationsStore.hpp"
#include "MacAmbervaleKit/tools/HostMCPServerStore.hpp"
#include "MacAmbervaleKit/tools/HostSkillsStore.hpp"
#include "MacAmbervaleKit/tools/ScriptsStore.hpp"
#include "support/FakeSecretStore.hpp"
#include "support/LogCapture.hpp"
#include "support/TestSupport.hpp"

namespace velto::corrupt_document_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kName = "GoodName";

// One owner store over a folder, reduced to what the table needs.
class Owner {
public:
    virtual ~Owner() = default;
    virtual std::vector<std::string> listIDs() = 0;
    // Saves an element of that id named kName.
    virtual void save(const std::string& id) = 0;

protected:
    template <class T>
    static std::vector<std::string> ids(const std::vector<T>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.id);
        std::sort(out.begin(), out.end());
        return out;
    }
};

class Automations final : public Owner {
public:
    Automations(const fs::path& folder, const Clock& clock) : store_(folder, clock) {}
    std::vector<std::string> listIDs() override { return ids(store_.list()); }
    void save(const std::string& id) override { store_.save(AmbervaleAutomation{id, kName, {}, Date{}}); }

private:
    AutomationsStore store_;
};

class Scripts final : public Owner {
public:
    Scripts(const fs::path& folder, const Clock& clock) : store_(folder, clock) {}
    std::vector<std::string> listIDs() override { return ids(store_.list()); }
    void save(const std::string& id) override {
        store_.save(AmbervaleMacScript{id, kName, "", "/bin/true", {}, std::nullopt, false, std::nullopt, Date{}},
                    std::nullopt);
    }

private:
    ScriptsStore store_;
};

class MCPServers final : public Owner {
public:
    MCPServers(const fs::path& folder, const Clock& clock) : store_(folder, secrets_, clock) {}
    std::vector<std::string> listIDs() override { return ids(store_.list()); }
    void save(const std::string& id) override {
        AmbervaleMCPServer server;
        server.id = id;
        server.name = kName;
        server.command = "npx";
        store_.save(server, std::nullopt);
    }

private:
    FakeSecretStore secrets_;
    HostMCPServerStore store_;
};

class Skills final : public Owner {
public:
    Skills(const fs::path& folder, const Clock& clock) : store_(folder, clock) {
        test::writeFile(pack_.path() / "SKILL.md", "# Review\nReads diffs.\n");
    }
    std::vector<std::string> listIDs() override { return ids(store_.list()); }
    void save(const std::string& id) override {
        store_.save(AmbervaleSkillPack{id, kName, pack_.path().string(), "", true, Date{}});
    }

private:
    test::TempDir pack_;
    HostSkillsStore store_;
};

struct StoreKind {
    const char* name;
    std::function<std::unique_ptr<Owner>(const fs::path&, const Clock&)> make;
};

// What a broken document holds, made from a good one of the same kind.
struct Damage {
    const char* name;
    std::function<std::string(const std::string& good)> apply;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

const std::vector<StoreKind>& storeKinds() {
    static const std::vector<StoreKind> kinds{
        {"automations", [](const fs::path& f, const Clock& c) { return std::make_unique<Automations>(f, c); }},
        {"scripts", [](const fs::path& f, const Clock& c) { return std::make_unique<Scripts>(f, c); }},
        {"mcp", [](const fs::path& f, const Clock& c) { return std::make_unique<MCPServers>(f, c); }},
        {"skills", [](const fs::path& f, const Clock& c) { return std::make_unique<Skills>(f, c); }},
    };
    return kinds;
}

const std::vector<Damage>& damages() {
    static const std::vector<Damage> all{
        {"truncated", [](const std::string& good) { return good.substr(0, good.size() / 2); }},
        {"empty", [](const std::string&) { return std::string(); }},
        {"not UTF-8", [](const std::string& good) { return replaced(good, kName, "Good\xC3\x28\xFFName"); }},
        {"wrong type", [](const std::string& good) { return replaced(good, std::string("\"") + kName + "\"", "42"); }},
    };
    return all;
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the broken document is first met by a list or by a save of its id.
enum class FirstMet { list, save };

TEST(HostToolStoresCorruptDocumentTests, ABrokenDocumentIsLoggedKeptAsideLeftOutAndNeverWrittenOver) {
    for (const auto& kind : storeKinds()) {
        for (const auto& damage : damages()) {
            for (const FirstMet first : {FirstMet::list, FirstMet::save}) {
                const std::string what = std::string(kind.name) + ", " + damage.name + ", first met by " +
                                         (first == FirstMet::list ? "a list" : "a save");
                SCOPED_TRACE(what);
                test::LogCapture log;
                test::TempDir folder;
                ManualClock clock;
                auto owner = kind.make(folder.path(), clock);
                owner->save("good");
                owner->save("bad");
                const std::string broken = damage.apply(test::readFile(folder.path() / "bad.json"));
                test::writeFile(folder.path() / "bad.json", broken);
                clock.advance(5s);
                std::string stamp = formatISO8601(clock.date());
                std::replace(stamp.begin(), stamp.end(), ':', '-');
                const std::string keptAs = "bad.json.corrupt-" + stamp;

                if (first == FirstMet::list) {
                    // A broken document hides none of the good ones.
                    EXPECT_EQ(owner->listIDs(), std::vector<std::string>{"good"});
                    clock.advance(2s);
                    EXPECT_EQ(owner->listIDs(), std::vector<std::string>{"good"});
                    EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{keptAs, "good.json"}));
                }
                owner->save("bad");
                EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{"bad.json", keptAs, "good.json"}));
                EXPECT_EQ(test::readFile(folder.path() / keptAs), broken) << "the text is kept as it was";
                EXPECT_EQ(owner->listIDs(), (std::vector<std::string>{"bad", "good"}));
                // A second save of the id writes over its fresh document, not the copy.
                owner->save("bad");
                EXPECT_EQ(test::readFile(folder.path() / keptAs), broken);

                const std::string text = log.text();
                const std::string line = (folder.path() / "bad.json").string() + " does not decode (";
                EXPECT_EQ(occurrences(text, line), 1u) << text;
                EXPECT_EQ(occurrences(text, "kept as " + keptAs), 1u) << text;
            }
        }
    }
}

}  // namespace
}  // namespace velto::corrupt_document_tests
