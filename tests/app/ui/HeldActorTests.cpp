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
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "MacAmbervaleKit/core/Subscription.hpp"
#include "UITestFixture.hpp"

namespace velto::test {
namespace {

// Time this thread has spent runnable but waiting for a CPU, in
// milliseconds, from the kernel's scheduler statistics; 0 where the
// kernel keeps none.
qint64 waitedForACPU() {
    std::ifstream stats("/proc/thread-self/schedstat");
    unsigned long long ranNs = 0, waitedNs = 0;
    if (!(stats >> ranNs >> waitedNs)) return 0;
    return static_cast<qint64>(waitedNs / 1000000);
}

// The largest time between two turns of the GUI event loop, seen by a
// 10 ms timer. Time the thread spent waiting for a CPU is left out: on a
// machine running many tests at once the loop can be kept off the CPU for
// over a hundred milliseconds with nothing of ours in the way.
class GapMeter {
public:
    GapMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        clock_.start();
        lastWaited_ = waitedForACPU();
        timer_.start();
    }
    qint64 stop() {
        tick();
        timer_.stop();
        return largest_;
    }
    // Leaves a stretch out of the measure; resume() starts afresh.
    void pause() { stop(); }
    void resume() {
        last_ = clock_.elapsed();
        lastWaited_ = waitedForACPU();
        timer_.start();
    }
    qint64 largest() const { return largest_; }
    // The largest gap's wall time and the part of it spent waiting for a CPU.
    std::string largestDescribed() const {
        return std::to_string(largestWall_) + " ms between turns, " + std::to_string(largestWaited_) +
               " ms of it waiting for a CPU";
    }

private:
    void tick() {
        const qint64 now = clock_.elapsed();
        const qint64 waited = waitedForACPU();
        const qint64 waitedNow = std::max<qint64>(0, waited - lastWaited_);
        const qint64 gap = std::max<qint64>(0, now - last_ - waitedNow);
        if (gap > largest_) {
            largest_ = gap;
            largestWall_ = now - last_;
            largestWaited_ = waitedNow;
        }
        last_ = now;
        lastWaited_ = waited;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 lastWaited_ = 0;
    qint64 largest_ = 0;
    qint64 largestWall_ = 0;
    qint64 largestWaited_ = 0;
};

class HeldActorTests : public WindowTest {
protected:
    void click(const char* name) {
        // Near the left edge: a check box takes clicks on its box and text only.
        QWidget* control = find(name);
        QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(8, control->height() / 2));
        // A few turns of the loop between clicks, so each is measured alone.
        QTest::qWait(30);
        if (meter) trail += std::string(name) + " " + std::to_string(meter->largest()) + " ms; ";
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
        releaseActor();
        onActorDo([this](AmbervaleRuntime&) { watches.clear(); });
        WindowTest::TearDown();
    }
    void holdActor() {
        auto holding = std::make_shared<std::promise<void>>();
        auto held = holding->get_future();
        actor.post([holding, released = release.get_future().share()] {
            holding->set_value();
            released.wait();
        });
        held.wait();
    }
    void releaseActor() {
        if (!released) release.set_value();
        released = true;
    }

    std::unique_ptr<GapMeter> meter;
    std::string trail;  // the largest gap so far after each click
    std::promise<void> release;
    bool released = false;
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

    holdActor();
    QElapsedTimer held;
    held.start();
    meter = std::make_unique<GapMeter>();
    auto* field = find<QLineEdit>("connection.pinField");
    field->selectAll();
    QTest::keyClicks(field, "4321");
    click("connection.savePIN");
    click("connection.rotatePIN");
    click("connection.copyPIN");
    // Building the folder dialog is the dialog's own work on this thread
    // (listing the folder, loading icons), hundreds of milliseconds under
    // the sanitizers and no wait for the actor: left out of the measure.
    // Its pick still goes to the held actor, in its turn.
    meter->pause();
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
    meter->resume();
    click("connection.fixedPIN");
    click("connection.startStop");
    // Likewise the Account page's first layout, which the hint shows: its
    // own work on this thread (over 100 ms under the sanitizers on a busy
    // machine), not a wait for the actor.
    meter->pause();
    click("connection.signInHint");
    ASSERT_TRUE(waitFor([&] {
        QWidget* account = window->findChild<QWidget*>(QStringLiteral("accountTab"));
        return windowState.selectedTab() == AmbervaleTab::account && account && account->isVisible();
    }));
    QTest::qWait(0);
    meter->resume();
    // The rest of the three seconds, with the loop still measured.
    while (held.elapsed() < 3000) QTest::qWait(20);
    const qint64 largestGap = meter->stop();
    EXPECT_LT(largestGap, 100) << trail << "largest: " << meter->largestDescribed();
    // Nothing reached the runtime while it was held; the GUI-only ones are done.
    EXPECT_EQ(windowState.selectedTab(), AmbervaleTab::account);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), bridge->snapshot().pairingPIN);

    releaseActor();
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
