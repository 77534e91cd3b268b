#include "app/ui/RuntimeBridge.hpp"

#include <QMetaObject>

#include <mutex>
#include <optional>
#include <vector>

#include "MacAmbervaleKit/core/MainActor.hpp"
#include "MacAmbervaleKit/core/Subscription.hpp"
#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"

namespace velto {

struct RuntimeBridge::Core : std::enable_shared_from_this<Core> {
    explicit Core(MainActor& a) : actor(a) {}

    MainActor& actor;

    // --- main actor only
    std::weak_ptr<AmbervaleRuntime> runtime;
    std::vector<Subscription> subscriptions;
    bool readQueued = false;
    std::uint64_t sequence = 0;

    // --- shared by both threads, under `mutex`
    std::mutex mutex;
    RuntimeBridge* target = nullptr;  // null once the bridge is gone
    std::optional<RuntimeSnapshot> latest;
    bool guiNotified = false;          // a delivery is queued on the GUI
    bool changedWhileNotified = false;  // the queued snapshot is already old

    // On the actor: one read per actor turn, however many values changed.
    void changed() {
        if (readQueued) return;
        readQueued = true;
        actor.post([self = shared_from_this()] {
            self->readQueued = false;
            self->publish();
        });
    }

    void publish() {
        auto alive = runtime.lock();
        if (!alive) return;
        {
            std::lock_guard lock(mutex);
            if (!target) return;
            if (guiNotified) {
                changedWhileNotified = true;
                return;
            }
        }
        RuntimeSnapshot snapshot = RuntimeSnapshot::read(*alive);
        snapshot.sequence = ++sequence;
        std::lock_guard lock(mutex);
        if (!target) return;
        latest = std::move(snapshot);
        guiNotified = true;
        QMetaObject::invokeMethod(target, &RuntimeBridge::deliver, Qt::QueuedConnection);
    }

    template <class T>
    void observe(Published<T>& value) {
        subscriptions.push_back(value.subscribe([self = weak_from_this()](const T&) {
            if (auto core = self.lock()) core->changed();
        }));
    }

    void subscribe(AmbervaleRuntime& r) {
        observe(r.isRunning);
        observe(r.statusText);
        observe(r.pairingPIN);
        observe(r.useFixedPIN);
        observe(r.projectsRootPath);
        observe(r.lastError);
        observe(r.directAddresses);
        observe(r.cloudSignedIn);
        observe(r.cloudEmail);
        observe(r.cloudRelayConnected);
        observe(r.cloudRelayEnabled);
        observe(r.cloudBusy);
        observe(r.cloudStatus);
        observe(r.cloudError);
        observe(r.cloudDeviceId);
        observe(r.cloudBaseURL);
        observe(r.teamIsolationAllowed);
        observe(r.teamIsolationEnabled);
        observe(r.teamSnapshot);
        observe(r.openAtLogin);
        observe(r.autoStartAccepting);
        observe(r.clients().clients);
        observe(r.portConflictPrompt);
        observe(r.updatePrompt);
        observe(r.updateProgress);
        observe(r.updateError);
        observe(r.proxyHelperPrompt);

        // The Network tab.
        observe(r.sshPort);
        observe(r.agentPort);
        observe(r.mediaPort);
        observe(r.mediaHTTPPort);
        observe(r.mediaHTTPOrigins);
        observe(r.directAddressesSeenAt);
        observe(r.proxyHelperStatus);
        observe(r.proxyState);
        observe(r.proxyHelperRegistrationError);
        observe(r.proxyHelperReloading);
        observe(r.remoteAccessEnabled);
        observe(r.remoteAccessBusy);
        observe(r.remotePublicIP);
        observe(r.remoteAccessStatus);
        observe(r.remoteAccessError);

        // The Settings tab.
        observe(r.openAtLoginDetail);
        observe(r.openAtLoginNeedsAttention);
        observe(r.updateCheckBusy);
        observe(r.updateCheckStatus);
        observe(r.screenRecordingOK);
        observe(r.screenRecordingStale);
        observe(r.screenRecordingDetail);
        observe(r.accessibilityOK);
    }
};

RuntimeBridge::RuntimeBridge(MainActor& actor, QObject* parent)
    : QObject(parent), core_(std::make_shared<Core>(actor)) {
    core_->target = this;
}

RuntimeBridge::~RuntimeBridge() {
    {
        std::lock_guard lock(core_->mutex);
        core_->target = nullptr;
    }
    // Subscriptions end on the actor, where their callbacks run.
    core_->actor.post([core = core_] {
        core->subscriptions.clear();
        core->runtime.reset();
    });
}

void RuntimeBridge::attach(std::shared_ptr<AmbervaleRuntime> runtime) { attacher()(std::move(runtime)); }

std::function<void(std::shared_ptr<AmbervaleRuntime>)> RuntimeBridge::attacher() {
    return [core = core_](std::shared_ptr<AmbervaleRuntime> runtime) {
        core->actor.post([core, runtime = std::move(runtime)] {
            core->subscriptions.clear();
            core->runtime = runtime;
            core->subscribe(*runtime);
            // The first read, in the same job as the subscriptions: no change
            // can fall between the two.
            core->publish();
        });
    };
}

void RuntimeBridge::deliver() {
    std::optional<RuntimeSnapshot> taken;
    bool readAgain = false;
    {
        std::lock_guard lock(core_->mutex);
        taken = std::exchange(core_->latest, std::nullopt);
        core_->guiNotified = false;
        readAgain = std::exchange(core_->changedWhileNotified, false);
    }
    if (readAgain) core_->actor.post([core = core_] { core->changed(); });
    if (!taken) return;
    snapshot_ = std::move(*taken);
    ++deliveries_;
    emit snapshotChanged(snapshot_);
}

void RuntimeBridge::postToActor(Operation job) {
    core_->actor.post([core = core_, job = std::move(job)] {
        auto runtime = core->runtime.lock();
        if (!runtime) return;
        job(*runtime);
        core->changed();
    });
}

void RuntimeBridge::setBrowserSignIn(std::shared_ptr<CloudMacBrowserOAuth> oauth) {
    browserSignIn_ = std::move(oauth);
    emit browserSignInChanged();
}

void RuntimeBridge::perform(Operation operation) { postToActor(std::move(operation)); }

void RuntimeBridge::spawn(Task task) {
    core_->actor.spawn([core = core_, task = std::move(task)]() -> boost::asio::awaitable<void> {
        auto runtime = core->runtime.lock();
        if (!runtime) co_return;
        co_await task(runtime);
        core->changed();
    });
}

RuntimeBridge::GUIPost RuntimeBridge::guiPoster(QObject* receiver) {
    return [core = core_, target = QPointer<QObject>(receiver)](std::function<void()> work) {
        toGUI(core, target, std::move(work));
    };
}

void RuntimeBridge::toGUI(const std::shared_ptr<Core>& core, QPointer<QObject> receiver, std::function<void()> work) {
    std::lock_guard lock(core->mutex);
    if (!core->target) return;
    QMetaObject::invokeMethod(
        core->target,
        [receiver = std::move(receiver), work = std::move(work)] {
            if (receiver) work();
        },
        Qt::QueuedConnection);
}

}  // namespace velto
