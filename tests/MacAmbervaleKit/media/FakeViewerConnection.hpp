#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MacAmbervaleKit/media/IMediaViewerConnection.hpp"
#include "protocol/wire/AmbervaleMediaFrame.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto::test {

// A viewer connection that keeps what the engine sends and completes each
// send only when the test says so, so a test can hold a viewer's send in
// flight. Used on the main actor only.
class FakeViewerConnection final : public IMediaViewerConnection {
public:
    void setHandlers(Handlers handlers) override { handlers_ = std::move(handlers); }
    void releaseHandlers(const void* owner) override {
        if (handlers_.owner == owner) handlers_ = Handlers{};
    }
    void start() override { ++starts; }
    void send(std::shared_ptr<const Bytes> payload, SendCompletion completion) override {
        sent.push_back(*payload);
        pending_.push_back(std::move(completion));
    }
    State state() const override { return cancelled ? State::cancelled : State::ready; }
    // A teammate member's viewer watches simulators only.
    bool mayWatch(const std::string& targetKind) const override { return targetKind == "simulator" || watchesDesktop; }
    std::optional<std::string> teammate() const override { return teammateID; }
    void cancel() override { cancelled = true; }

    // Completes the oldest send in flight; false when none is.
    bool completeSend(std::optional<std::string> error = std::nullopt) {
        if (pending_.empty()) return false;
        auto completion = std::move(pending_.front());
        pending_.pop_front();
        completion(error);
        return true;
    }
    std::size_t sendsInFlight() const { return pending_.size(); }

    // As the reader would: one decoded message to whoever holds the viewer.
    // A copy runs: the handler may release the handlers it was called from.
    void receive(const AmbervaleTouchEvent& message) {
        if (const auto handler = handlers_.message) handler(message);
    }
    void endReading(std::optional<std::string> error) {
        if (const auto handler = handlers_.readEnded) handler(error);
    }
    bool hasHandlers() const { return handlers_.owner != nullptr; }

    // What the sent payloads were, told apart by their first byte.
    std::vector<Json> jsonSent() const {
        std::vector<Json> messages;
        for (const Bytes& payload : sent) {
            if (!payload.empty() && payload[0] == '{') messages.push_back(parseJSON(textFrom(payload)));
        }
        return messages;
    }
    std::vector<Bytes> framesSent() const {
        std::vector<Bytes> frames;
        for (const Bytes& payload : sent) {
            if (!payload.empty() && payload[0] != '{') frames.push_back(payload);
        }
        return frames;
    }

    std::vector<Bytes> sent;
    bool cancelled = false;
    int starts = 0;
    bool watchesDesktop = true;
    // Whose proof the viewer holds; none: the owner's.
    std::optional<std::string> teammateID;

private:
    Handlers handlers_;
    std::deque<SendCompletion> pending_;
};

inline AmbervaleTouchEvent controlMessage(std::string type, std::optional<std::string> text = std::nullopt) {
    AmbervaleTouchEvent message;
    message.type = std::move(type);
    message.text = std::move(text);
    return message;
}

}  // namespace velto::test
