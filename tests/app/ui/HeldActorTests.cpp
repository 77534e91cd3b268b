#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MacAmbervaleKit/core/Subscription.hpp"
#include "UITestFixture.hpp"

namespace velto::test {
namespace {

// Holds the actor with a job that ends only when the test lets it go, and
// watches the GUI loop while it does. A window that waits for the actor
// would then wait for ever: when the loop has not turned for the whole of
// the test's patience, the watch lets the actor go itself and notes which
// control was the last one clicked, so the test fails on that fact instead
// of hanging. Nothing here judges by how long a turn took.
class ActorHold {
public:
    ActorHold(MainActor& actor, int patienceMs) : patience_(patienceMs) {
        auto holding = std::make_shared<std::promise<void>>();
        auto held = holding->get_future();
        actor.post([this, holding] {
            holding->set_value();
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return released_; });
            actorFree_ = true;
            changed_.notify_all();
        });
        held.wait();
        watch_ = std::thread([this] { watch(); });
        heartbeat_.setInterval(10);
        QObject::connect(&heartbeat_, &QTimer::timeout, [this] { beat(); });
        heartbeat_.start();
    }
    ~ActorHold() {
        release();
        watch_.join();
    }
    ActorHold(const ActorHold&) = delete;
    ActorHold& operator=(const ActorHold&) = delete;

    // The control about to be clicked, for the watch's note.
    void clicking(const std::string& control) {
        std::lock_guard lock(mutex_);
        lastClicked_ = control;
    }
    // One turn of the GUI loop, queued behind whatever the last click
    // queued; false when it never came.
    [[nodiscard]] bool turnLoop() {
        auto turned = std::make_shared<bool>(false);
        QMetaObject::invokeMethod(&heartbeat_, [turned] { *turned = true; }, Qt::QueuedConnection);
        const bool came = QTest::qWaitFor([&] { return *turned; }, patience_ * 2);
        beat();
        return came;
    }
    // Lets the actor go and waits until its job has ended.
    void release() {
        heartbeat_.stop();
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return actorFree_; });
    }
    // The control after whose click the loop stood still until the watch
    // let the actor go; none when the test let it go itself.
    std::optional<std::string> stalledAfter() const {
        std::lock_guard lock(mutex_);
        return stalledAfter_;
    }

private:
    void beat() {
        std::lock_guard lock(mutex_);
        ++beats_;
        changed_.notify_all();
    }
    void watch() {
        std::unique_lock lock(mutex_);
        while (!released_) {
            const auto seen = beats_;
            const bool moved = changed_.wait_for(lock, std::chrono::milliseconds(patience_),
                                                 [&] { return released_ || beats_ != seen; });
            if (!moved) {
                stalledAfter_ = lastClicked_;
                released_ = true;
                changed_.notify_all();
            }
        }
    }

    const int patience_;
    QTimer heartbeat_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t beats_ = 0;
    bool released_ = false;
    bool actorFree_ = false;
    std::string lastClicked_ = "(before the first click)";
    std::optional<std::string> stalledAfter_;
    std::thread watch_;
};

class HeldActorTests : public WindowTest {
protected:
    void click(const char* name) {
        if (hold) hold->clicking(name);
        // Near the left edge: a check box takes clicks on its box and text only.
        QWidget* control = find(name);
        QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(8, control->height() / 2));
        if (hold) {
            EXPECT_TRUE(hold->turnLoop()) << name;
        }
    }
    // Records, on the actor, each change of the values the clicks reach.
    void recordChanges() {
        onActorDo([this](AmbervaleRuntime& r) {
            auto note = [this](std::string event) { changes.push_back(std::move(event)); };
            watches.push_back(r.pairingPIN.subscribe([note](const std::string& pin) { note("pin:" + pin); }));
            watches.push_back(r.useFixedPIN.subscribe([note](bool on) { note(on ? "fixed:on" : "fixed:off"); }));
            watches.push_back(
                r.projectsRootPath.subscribe([note](const std::string& root) { note("root:" + root); }));
            watches.push_back(r.isRunning.subscribe([note](bool on) { note(on ? "running:on" : "running:off"); }));
        });
    }
    void TearDown() override {
        hold.reset();
        onActorDo([this](AmbervaleRuntime&) { watches.clear(); });
        WindowTest::TearDown();
    }

    std::unique_ptr<ActorHold> hold;
    std::vector<Subscription> watches;
    std::vector<std::string> changes;  // actor only until it is released
};

std::size_t indexOf(const std::vector<std::string>& events, const std::string& event, std::size_t from = 0) {
    const auto at = std::find(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), event);
    return at == events.end() ? std::string::npos : static_cast<std::size_t>(at - events.begin());
}

TEST_F(HeldActorTests, EveryConnectionControlAnswersWhileTheActorIsBusyAndActsInOrderAfter) {
    start();
    openWindow();
    const auto chosen = dir / "chosen";
    std::filesystem::create_directories(chosen);
    find<QCheckBox>("connection.fixedPIN")->click();
    ASSERT_TRUE(waitFor([&] { return find("connection.pinField")->isVisibleTo(window.get()); }));
    recordChanges();

    hold = std::make_unique<ActorHold>(actor, kPatience);
    QElapsedTimer held;
    held.start();
    auto* field = find<QLineEdit>("connection.pinField");
    field->selectAll();
    QTest::keyClicks(field, "4321");
    click("connection.savePIN");
    click("connection.rotatePIN");
    click("connection.copyPIN");
    // The folder dialog's pick goes to the held actor, in its turn.
    click("connection.choose");
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] {
        dialog = window->findChild<QFileDialog*>(QStringLiteral("connection.chooseDialog"));
        return dialog && dialog->isVisible();
    }));
    // The runtime is to take whatever folder the dialog answers.
    std::string picked;
    QObject::connect(dialog, &QFileDialog::fileSelected, [&](const QString& folder) { picked = folder.toStdString(); });
    dialog->setDirectory(QString::fromStdString(chosen.string()));
    dialog->selectFile(QString::fromStdString(chosen.string()));
    QMetaObject::invokeMethod(dialog, "accept");
    // Its closing (unmapping, the end of the modal state) is its own work too.
    QPointer<QFileDialog> closing(dialog);
    ASSERT_TRUE(waitFor([&] { return !picked.empty() && !closing; }));
    click("connection.fixedPIN");
    click("connection.startStop");
    click("connection.signInHint");
    ASSERT_TRUE(waitFor([&] {
        QWidget* account = window->findChild<QWidget*>(QStringLiteral("accountTab"));
        return windowState.selectedTab() == AmbervaleTab::account && account && account->isVisible();
    }));
    // Work the clicks left for later (timers, queued calls) gets the rest of
    // three seconds to run, the actor still held; the watch is still on.
    if (held.elapsed() < 3000) QTest::qWait(static_cast<int>(3000 - held.elapsed()));
    EXPECT_TRUE(hold->turnLoop());
    // The loop kept turning with the actor held: the test lets it go, not
    // the watch.
    hold->release();
    EXPECT_EQ(hold->stalledAfter(), std::nullopt) << "the window waited for the actor (the control named was the last one clicked)";
    // Nothing reached the runtime while it was held; the GUI-only ones are done.
    EXPECT_EQ(windowState.selectedTab(), AmbervaleTab::account);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), bridge->snapshot().pairingPIN);

    ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot& s) { return s.isRunning; }));
    std::vector<std::string> seen;
    onActorDo([&](AmbervaleRuntime&) { seen = changes; });
    const std::size_t saved = indexOf(seen, "pin:4321");
    std::string events;
    for (const auto& event : seen) events += event + " ";
    ASSERT_NE(saved, std::string::npos) << events;
    std::size_t rotated = std::string::npos;
    for (std::size_t i = saved + 1; i < seen.size() && rotated == std::string::npos; ++i) {
        if (seen[i].rfind("pin:", 0) == 0 && seen[i] != "pin:4321") rotated = i;
    }
    const std::size_t root = indexOf(seen, "root:" + picked);
    const std::size_t fixedOff = indexOf(seen, "fixed:off");
    const std::size_t running = indexOf(seen, "running:on");
    ASSERT_NE(rotated, std::string::npos) << events;
    ASSERT_NE(root, std::string::npos) << events;
    ASSERT_NE(fixedOff, std::string::npos) << events;
    ASSERT_NE(running, std::string::npos) << events;
    EXPECT_LT(rotated, root);
    EXPECT_LT(root, fixedOff);
    EXPECT_LT(fixedOff, running);
}

}  // namespace
}  // namespace velto::test
