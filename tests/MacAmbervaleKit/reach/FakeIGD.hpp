#pragma once

#include <string>
#include <vector>

#include "protocol/wire/JSONText.hpp"
#include "support/ListenerProcesses.hpp"
#include "support/TestSupport.hpp"

namespace velto::test {

// The scripted gateway of tests/e2e/lib/fake_igd.py as a child process on
// 127.0.0.1: ready once it has printed its ports; what it received is read
// back from its log, which it writes before each reply.
class FakeIGD {
public:
    explicit FakeIGD(const Json& script) : folder_(), child_(start(folder_, script)) {
        const Json ports = parseJSON(child_.readLine());
        httpPort_ = ports.at("http").get<int>();
        ssdpPort_ = ports.at("ssdp").get<int>();
    }

    int httpPort() const { return httpPort_; }
    int ssdpPort() const { return ssdpPort_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

    // Every logged request of one kind ("http" or "ssdp"), oldest first.
    std::vector<Json> received(const std::string& kind) const {
        std::vector<Json> entries;
        const std::string text = readFile(folder_ / "log.jsonl");
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) break;
            Json entry = parseJSON(text.substr(start, end - start));
            if (entry.at("kind") == kind) entries.push_back(std::move(entry));
            start = end + 1;
        }
        return entries;
    }

    // The SOAP actions posted, in order ("AddPortMapping", ...).
    std::vector<std::string> actions() const {
        std::vector<std::string> names;
        for (const Json& entry : received("http")) {
            if (entry.at("method") != "POST") continue;
            std::string action = entry.at("headers").value("soapaction", "");
            names.push_back(action.substr(action.find('#') + 1, action.size() - action.find('#') - 2));
        }
        return names;
    }

private:
    static std::vector<std::string> start(const TempDir& folder, const Json& script) {
        writeFile(folder / "script.json", script.dump());
        return {"/usr/bin/python3", std::string(VELTO_SOURCE_DIR) + "/tests/e2e/lib/fake_igd.py",
                (folder / "script.json").string(), (folder / "log.jsonl").string()};
    }

    TempDir folder_;
    SpawnedChild child_;
    int httpPort_ = 0;
    int ssdpPort_ = 0;
};

}  // namespace velto::test
