#include "MacAmbervaleKit/media/StreamViewers.hpp"

#include <algorithm>

namespace velto {
namespace {

std::optional<Clock::TimePoint> viewerTimeIn(const std::map<StreamViewers::Key, Clock::TimePoint>& times,
                                             StreamViewers::Key viewer) {
    const auto found = times.find(viewer);
    if (found == times.end()) return std::nullopt;
    return found->second;
}

}  // namespace

StreamViewers::Connection StreamViewers::find(Key viewer) const {
    for (const auto& connection : viewers_) {
        if (connection.get() == viewer) return connection;
    }
    return nullptr;
}

void StreamViewers::admit(const Connection& connection, Clock::TimePoint now) {
    const Key key = connection.get();
    for (auto* keys : {&resync_, &parkedFreshIDR_, &keyframeServed_}) keys->erase(key);
    parkedKeyframe_.erase(key);
    viewers_.push_back(connection);
    attachedAt_[key] = now;
    stats_[key] = AmbervaleViewerStats{};
}

StreamViewers::Connection StreamViewers::remove(Key viewer) {
    const auto found = std::find_if(viewers_.begin(), viewers_.end(),
                                    [viewer](const auto& connection) { return connection.get() == viewer; });
    if (found == viewers_.end()) return nullptr;
    Connection connection = *found;
    viewers_.erase(found);
    for (auto* keys : {&h264_, &status_, &prefs_, &prefsHinted_, &keyframeWaiters_, &resync_, &keyframeServed_,
                       &parkedFreshIDR_}) {
        keys->erase(viewer);
    }
    attachedAt_.erase(viewer);
    keyframeRequestedAt_.erase(viewer);
    stats_.erase(viewer);
    sendBusy_.erase(viewer);
    parkedFrame_.erase(viewer);
    parkedKeyframe_.erase(viewer);
    parkedStatus_.erase(viewer);
    return connection;
}

// What a stop leaves behind (resyncs, parked keyframe marks) is cleared
// for an address when a viewer is admitted at it again.
std::vector<StreamViewers::Connection> StreamViewers::removeAll() {
    std::vector<Connection> removed;
    removed.swap(viewers_);
    for (auto* keys : {&h264_, &status_, &prefs_, &prefsHinted_, &keyframeWaiters_}) keys->clear();
    attachedAt_.clear();
    keyframeRequestedAt_.clear();
    stats_.clear();
    sendBusy_.clear();
    parkedFrame_.clear();
    parkedStatus_.clear();
    return removed;
}

bool StreamViewers::setH264(Key viewer, bool enabled) {
    if (enabled) return h264_.insert(viewer).second;
    h264_.erase(viewer);
    return false;
}

std::optional<Clock::TimePoint> StreamViewers::attachedAt(Key viewer) const {
    return viewerTimeIn(attachedAt_, viewer);
}

std::set<StreamViewers::Key> StreamViewers::takeKeyframeWaiters() {
    std::set<Key> waiting;
    waiting.swap(keyframeWaiters_);
    return waiting;
}

std::optional<Clock::TimePoint> StreamViewers::keyframeRequestedAt(Key viewer) const {
    return viewerTimeIn(keyframeRequestedAt_, viewer);
}

AmbervaleViewerStats* StreamViewers::stats(Key viewer) {
    const auto found = stats_.find(viewer);
    return found == stats_.end() ? nullptr : &found->second;
}

const AmbervaleViewerStats* StreamViewers::stats(Key viewer) const {
    const auto found = stats_.find(viewer);
    return found == stats_.end() ? nullptr : &found->second;
}

void StreamViewers::forEachStats(const std::function<void(AmbervaleViewerStats&)>& visit) {
    for (auto& [viewer, stats] : stats_) visit(stats);
}

std::set<StreamViewers::Key> StreamViewers::takeKeyframeServed() {
    std::set<Key> served;
    served.swap(keyframeServed_);
    return served;
}

bool StreamViewers::sending(Key viewer) const {
    const auto found = sendBusy_.find(viewer);
    return found != sendBusy_.end() && found->second;
}

void StreamViewers::parkFrame(Key viewer, ParkedFrame frame) {
    parkedFrame_[viewer] = std::move(frame.payload);
    parkedKeyframe_[viewer] = frame.isKeyframe;
    if (frame.freshIDR) {
        parkedFreshIDR_.insert(viewer);
    } else {
        parkedFreshIDR_.erase(viewer);
    }
}

void StreamViewers::dropParkedFrame(Key viewer) {
    parkedFrame_.erase(viewer);
    parkedKeyframe_.erase(viewer);
    parkedFreshIDR_.erase(viewer);
}

std::optional<StreamViewers::ParkedFrame> StreamViewers::takeParkedFrame(Key viewer) {
    const auto parked = parkedFrame_.find(viewer);
    if (parked == parkedFrame_.end()) return std::nullopt;
    ParkedFrame frame{std::move(parked->second), false, parkedFreshIDR_.erase(viewer) > 0};
    parkedFrame_.erase(parked);
    if (const auto mark = parkedKeyframe_.find(viewer); mark != parkedKeyframe_.end()) {
        frame.isKeyframe = mark->second;
        parkedKeyframe_.erase(mark);
    }
    return frame;
}

std::optional<Bytes> StreamViewers::takeParkedStatus(Key viewer) {
    const auto parked = parkedStatus_.find(viewer);
    if (parked == parkedStatus_.end()) return std::nullopt;
    Bytes payload = std::move(parked->second);
    parkedStatus_.erase(parked);
    return payload;
}

}  // namespace velto
