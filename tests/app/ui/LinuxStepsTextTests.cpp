#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <unistd.h>

#include "TabTestFixture.hpp"
#include "app/ui/NetworkTab.hpp"
#include "app/ui/SettingsTab.hpp"
#include "support/FakeProxyHelperApproval.hpp"

namespace velto::test {
namespace {

using Known = ProxyHelperApprovalStatus::Known;

// Places and tools that do not exist on this system: a text that sends the
// user to one of them sends them nowhere.
const char* const kElsewhere[] = {"Login Items", "System Settings", "/Applications", "notarized", "LaunchDaemons",
                                  "Itens de Login", "Ajustes"};

// Every label and button text of the Network and Settings tabs, in each
// helper and login-item state, names only steps a user can take here, and
// the steps they need are named.
class LinuxStepsTextTests : public TabTest {
protected:
    void open(AmbervaleTab tab) {
        openAt(tab, [this](AmbervaleRuntimeEnvironment& env) { env.proxyHelper = helper; });
    }

    // The texts the window holds now, shown or not.
    std::string windowTexts() {
        std::string texts;
        for (const auto* text : window->findChildren<QLabel*>()) texts += text->text().toStdString() + "\n";
        for (const auto* button : window->findChildren<QAbstractButton*>()) texts += button->text().toStdString() + "\n";
        return texts;
    }

    // The texts of the labels and buttons the window shows now.
    std::string shownTexts() {
        std::string texts;
        for (const auto* text : window->findChildren<QLabel*>())
            if (text->isVisibleTo(window.get())) texts += text->text().toStdString() + "\n";
        for (const auto* button : window->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(window.get())) texts += button->text().toStdString() + "\n";
        return texts;
    }

    static void expectNoneElsewhere(const std::string& texts, const std::string& where) {
        for (const char* place : kElsewhere) {
            EXPECT_EQ(texts.find(place), std::string::npos) << where << " names " << place << ":\n" << texts;
        }
    }

    std::shared_ptr<FakeProxyHelperApproval> helper = std::make_shared<FakeProxyHelperApproval>();
};

TEST_F(LinuxStepsTextTests, TheProxyHelperTextsNameTheApprovalCommand) {
    open(AmbervaleTab::network);
    struct Case {
        ProxyHelperApprovalStatus::Availability availability;
        bool registrable;
        bool helperInBundle;
        bool hasProfile;
        const char* step;  // what the detail must name
    };
    const Case cases[] = {
        {Known::requiresApproval, true, true, true, "sudo VeltoProxyHelper --approve <uid>"},
        {Known::requiresApproval, false, true, false, "sudo VeltoProxyHelper --approve <uid>"},
        {Known::notRegistered, true, true, false, "sudo VeltoProxyHelper --approve <uid>"},
        {Known::notRegistered, false, true, false, "libexec/VeltoProxyHelper"},
        {Known::notFound, true, false, false, "libexec/VeltoProxyHelper"},
        {Known::ready, true, true, true, "Approved."},
    };
    std::string all;
    for (const auto& c : cases) {
        const auto status =
            ProxyHelperApprovalStatus::make(c.availability, std::nullopt, c.hasProfile, false, c.registrable, c.helperInBundle);
        onActorDo([&](AmbervaleRuntime& r) {
            helper->status = status;
            r.proxyHelperStatus.set(status);
        });
        ASSERT_TRUE(waitForSnapshot([&](const RuntimeSnapshot& s) { return s.proxyHelperStatus == status; })) << c.step;
        ASSERT_TRUE(waitFor([&] { return label("network.helperDetail").toStdString() == status.detail(); })) << c.step;
        EXPECT_NE(status.detail().find(c.step), std::string::npos) << status.detail();
        // The texts name the copy button exactly when it is there to press.
        ASSERT_TRUE(waitFor([&] { return shown("network.openLoginItems") == status.canOpenLoginItems(); })) << c.step;
        EXPECT_EQ(shownTexts().find(ProxyHelperApprovalPrompt::openButtonTitle) != std::string::npos,
                  status.canOpenLoginItems())
            << c.step << " registrable=" << c.registrable << ":\n" << shownTexts();
        all += windowTexts();
    }
    expectNoneElsewhere(all, "the Network tab");
    EXPECT_NE(all.find("sudo VeltoProxyHelper --approve <uid>"), std::string::npos);

    for (const bool affirmative : {false, true}) {
        const ProxyHelperApprovalPrompt prompt{"p", affirmative};
        expectNoneElsewhere(prompt.title() + "\n" + prompt.message() + "\n" + ProxyHelperApprovalPrompt::openButtonTitle,
                            "the approval prompt");
        EXPECT_NE(prompt.message().find(ProxyHelperApprovalPrompt::approvalStep), std::string::npos);
    }
}

TEST_F(LinuxStepsTextTests, TheCopyButtonPutsThisAccountsApprovalCommandOnTheClipboard) {
    helper->status = ProxyHelperApprovalStatus::make(Known::requiresApproval, std::nullopt, false, false, true, true);
    open(AmbervaleTab::network);
    onActorDo([&](AmbervaleRuntime& r) { r.proxyHelperStatus.set(helper->status); });
    ASSERT_TRUE(waitFor([&] { return shown("network.openLoginItems"); }));
    auto* copy = find<QPushButton>("network.openLoginItems");
    EXPECT_EQ(copy->text(), "Copy Approval Command");
    QGuiApplication::clipboard()->clear();
    copy->click();
    const std::string copied = QGuiApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(copied.starts_with("sudo /")) << copied;
    EXPECT_TRUE(copied.ends_with("/libexec/VeltoProxyHelper --approve " + std::to_string(::getuid()))) << copied;
}

TEST_F(LinuxStepsTextTests, TheSettingsTextsNameTheAutostartEntryAndTheXDisplay) {
    open(AmbervaleTab::settings);
    std::string all;
    for (const auto status : {LoginItemStatus::notRegistered, LoginItemStatus::enabled, LoginItemStatus::requiresApproval,
                              LoginItemStatus::notFound, LoginItemStatus::unknown}) {
        loginItem->setStatus(status);
        onActorDo([](AmbervaleRuntime& r) { r.refreshLoginItemStatus(); });
        drainActor();
        ASSERT_TRUE(waitForSnapshot([](const RuntimeSnapshot&) { return true; }));
        QCoreApplication::processEvents();
        all += windowTexts();
    }
    loginItem->setStatus(LoginItemStatus::requiresApproval);
    onActorDo([](AmbervaleRuntime& r) { r.refreshLoginItemStatus(); });
    ASSERT_TRUE(waitFor([&] { return label("settings.openAtLoginDetail").contains("~/.config/autostart"); }));
    EXPECT_EQ(find<QPushButton>("settings.openLoginItems")->text(), "Open Autostart Folder\u2026");
    // With no probe detail yet the caption says what to check on the X side.
    onActorDo([](AmbervaleRuntime& r) { r.screenRecordingDetail.set(""); });
    ASSERT_TRUE(waitFor([&] { return label("settings.screenRecordingDetail").contains("xhost"); }));
    const std::string caption = label("settings.screenRecordingDetail").toStdString();
    all += caption + "\n";
    for (const char* named : {"DISPLAY", "XAUTHORITY", "xhost"}) {
        EXPECT_NE(caption.find(named), std::string::npos) << named << " in " << caption;
    }
    expectNoneElsewhere(all, "the Settings tab");
}

}  // namespace
}  // namespace velto::test
