#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/media/AmbervaleViewerStats.hpp"
#include "MacAmbervaleKit/media/IMediaViewerConnection.hpp"
#include "protocol/wire/Bytes.hpp"

namespace velto {

namespace test {
struct StreamEnginePeer;
}

// A capture session's viewers and what is on its way to each: the viewers
// in order of admission, what each negotiated (codec, status messages,
// tier preferences), its counts, and its one send slot with the newest
// frame and status parked behind a send in flight. Used on the main actor;
// it sends nothing itself.
class StreamViewers {
public:
    using Key = const IMediaViewerConnection*;
    using Connection = std::shared_ptr<IMediaViewerConnection>;
    using SharedBytes = std::shared_ptr<const Bytes>;

    // The viewers in order of admission.
    const std::vector<Connection>& all() const { return viewers_; }
    bool empty() const { return viewers_.empty(); }
    std::size_t size() const { return viewers_.size(); }
    Connection find(Key viewer) const;
    bool has(Key viewer) const { return find(viewer) != nullptr; }

    // Admits a viewer: a connection at the address of one that left during
    // a stop (which drops viewers without detaching them one by one) starts
    // with nothing of that one's.
    void admit(const Connection& connection, Clock::TimePoint now);
    // Drops a viewer and all it had; answers its connection, none when it
    // was not here.
    Connection remove(Key viewer);
    // Drops every viewer (capture stopped); answers their connections.
    std::vector<Connection> removeAll();

    // What a viewer negotiated.
    bool isH264(Key viewer) const { return h264_.count(viewer) > 0; }
    // Answers whether the viewer took H.264 only now.
    bool setH264(Key viewer, bool enabled);
    bool understandsStatus(Key viewer) const { return status_.count(viewer) > 0; }
    void markStatus(Key viewer) { status_.insert(viewer); }
    bool sentPrefs(Key viewer) const { return prefs_.count(viewer) > 0; }
    void markPrefs(Key viewer) { prefs_.insert(viewer); }
    // Answers whether the hint for a viewer without prefs is due only now.
    bool notePrefsHint(Key viewer) { return prefsHinted_.insert(viewer).second; }
    std::optional<Clock::TimePoint> attachedAt(Key viewer) const;

    // Viewers waiting for a keyframe to start decoding.
    void waitForKeyframe(Key viewer) { keyframeWaiters_.insert(viewer); }
    bool anyWaitsForKeyframe() const { return !keyframeWaiters_.empty(); }
    std::set<Key> takeKeyframeWaiters();
    void noteKeyframeRequested(Key viewer, Clock::TimePoint at) { keyframeRequestedAt_[viewer] = at; }
    std::optional<Clock::TimePoint> keyframeRequestedAt(Key viewer) const;

    // Counts; a viewer that is not here has none.
    AmbervaleViewerStats* stats(Key viewer);
    const AmbervaleViewerStats* stats(Key viewer) const;
    // A delivery's counts, made for a viewer without any.
    AmbervaleViewerStats& statsFor(Key viewer) { return stats_[viewer]; }
    void forEachStats(const std::function<void(AmbervaleViewerStats&)>& visit);

    // H.264 viewers that lost frames (or just joined) take only IDR access
    // units until a freshly encoded one reaches them.
    bool resyncing(Key viewer) const { return resync_.count(viewer) > 0; }
    void startResync(Key viewer) { resync_.insert(viewer); }
    void endResync(Key viewer) { resync_.erase(viewer); }
    // The viewers served this frame's keyframe while it was encoded; the
    // frame's fan-out skips them.
    void noteKeyframeServed(Key viewer) { keyframeServed_.insert(viewer); }
    std::set<Key> takeKeyframeServed();

    // The send slot: one send in flight per viewer.
    bool sending(Key viewer) const;
    void setSending(Key viewer, bool busy) { sendBusy_[viewer] = busy; }
    // A frame parked behind the send in flight, replacing any parked one.
    struct ParkedFrame {
        SharedBytes payload;
        bool isKeyframe = false;
        // A freshly encoded IDR.
        bool freshIDR = false;
    };
    bool hasParkedFrame(Key viewer) const { return parkedFrame_.count(viewer) > 0; }
    void parkFrame(Key viewer, ParkedFrame frame);
    void dropParkedFrame(Key viewer);
    bool parkedFreshIDR(Key viewer) const { return parkedFreshIDR_.count(viewer) > 0; }
    std::optional<ParkedFrame> takeParkedFrame(Key viewer);
    void parkStatus(Key viewer, Bytes payload) { parkedStatus_[viewer] = std::move(payload); }
    std::optional<Bytes> takeParkedStatus(Key viewer);

private:
    friend struct test::StreamEnginePeer;

    std::vector<Connection> viewers_;
    std::set<Key> h264_;
    std::set<Key> status_;
    std::set<Key> prefs_;
    std::set<Key> prefsHinted_;
    std::set<Key> keyframeWaiters_;
    std::map<Key, Clock::TimePoint> attachedAt_;
    std::map<Key, Clock::TimePoint> keyframeRequestedAt_;
    std::map<Key, AmbervaleViewerStats> stats_;
    std::set<Key> resync_;
    std::set<Key> keyframeServed_;
    std::map<Key, bool> sendBusy_;
    std::map<Key, SharedBytes> parkedFrame_;
    std::map<Key, bool> parkedKeyframe_;
    std::set<Key> parkedFreshIDR_;
    std::map<Key, Bytes> parkedStatus_;
};

}  // namespace velto
