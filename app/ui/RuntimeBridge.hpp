#pragma once

// g++ 12 needs <utility> ahead of the Asio coroutine headers.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/ui/RuntimeSnapshot.hpp"

namespace velto {

class AmbervaleRuntime;
class CloudMacBrowserOAuth;
class MainActor;

// The one way between the window (GUI thread) and the runtime (main actor).
//
// Values: on the actor, the bridge observes every runtime value the window
// shows; a change queues one read of all of them, and the GUI thread is
// handed the newest snapshot with a queued call, at most one per turn of its
// event loop. While the GUI has not taken a snapshot yet, further changes
// build none (a burst of joins costs one copy per GUI turn, not per join);
// taking it asks for a fresh one when something changed meanwhile.
//
// Actions: posted or spawned on the actor; a result comes back to the GUI
// with a queued call and is dropped when its receiver is gone. Neither side
// ever waits for the other.
class RuntimeBridge : public QObject {
    Q_OBJECT

public:
    using Operation = std::function<void(AmbervaleRuntime&)>;
    using Task = std::function<boost::asio::awaitable<void>(std::shared_ptr<AmbervaleRuntime>)>;

    explicit RuntimeBridge(MainActor& actor, QObject* parent = nullptr);
    ~RuntimeBridge() override;
    RuntimeBridge(const RuntimeBridge&) = delete;
    RuntimeBridge& operator=(const RuntimeBridge&) = delete;

    // Starts observing `runtime` from any thread: one actor job subscribes
    // and makes the first read. The bridge keeps the runtime only weakly.
    void attach(std::shared_ptr<AmbervaleRuntime> runtime);
    // attach() as a callable for the actor, which may outlive the bridge.
    std::function<void(std::shared_ptr<AmbervaleRuntime>)> attacher();

    // The newest snapshot the GUI has taken (a default one before the first).
    const RuntimeSnapshot& snapshot() const { return snapshot_; }
    bool hasSnapshot() const { return deliveries_ > 0; }
    std::uint64_t deliveries() const { return deliveries_; }

    // The browser sign-in that the window's provider sign-in button runs: the
    // application's one, which also receives the callback URL. Set on the GUI
    // thread, before the first snapshot (a window may already be open); the
    // pointer is only carried here, the sign-in itself is used on the actor
    // alone.
    void setBrowserSignIn(std::shared_ptr<CloudMacBrowserOAuth> oauth);
    const std::shared_ptr<CloudMacBrowserOAuth>& browserSignIn() const { return browserSignIn_; }

    // Runs `operation` on the actor; a snapshot follows even when it
    // published nothing, so a control that was refused is drawn again.
    void perform(Operation operation);
    // Starts `task` as a coroutine on the actor; a snapshot follows its end.
    void spawn(Task task);
    // Runs `operation` on the actor and hands its result to `done` on the
    // GUI thread, unless `receiver` is gone by then.
    template <class R>
    void request(QObject* receiver, std::function<R(AmbervaleRuntime&)> operation, std::function<void(R)> done);
    // A callable for other threads (the runtime's desktop hooks): each call
    // queues its work on the GUI thread, dropped once `receiver` or the
    // bridge is gone. It never waits and may outlive the bridge.
    using GUIPost = std::function<void(std::function<void()>)>;
    GUIPost guiPoster(QObject* receiver);

signals:
    // A new snapshot on the GUI thread; snapshot() already holds it.
    void snapshotChanged(const velto::RuntimeSnapshot& snapshot);
    void browserSignInChanged();

private:
    struct Core;
    void deliver();
    // Runs `job` on the actor while the runtime is there; a snapshot follows.
    void postToActor(Operation job);
    static void toGUI(const std::shared_ptr<Core>& core, QPointer<QObject> receiver, std::function<void()> work);

    std::shared_ptr<Core> core_;
    std::shared_ptr<CloudMacBrowserOAuth> browserSignIn_;
    RuntimeSnapshot snapshot_;
    std::uint64_t deliveries_ = 0;
};

template <class R>
void RuntimeBridge::request(QObject* receiver, std::function<R(AmbervaleRuntime&)> operation,
                            std::function<void(R)> done) {
    QPointer<QObject> target(receiver);
    postToActor([target, operation = std::move(operation), done = std::move(done),
                 core = core_](AmbervaleRuntime& runtime) mutable {
        auto result = std::make_shared<R>(operation(runtime));
        toGUI(core, target, [done = std::move(done), result] { done(std::move(*result)); });
    });
}

}  // namespace velto
