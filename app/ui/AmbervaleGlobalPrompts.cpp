#include "app/ui/AmbervaleGlobalPrompts.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/ProxyHelperApprovalCommand.hpp"
#include "app/ui/RuntimeBridge.hpp"

namespace velto {
namespace {

const char* promptObjectNameOf(AmbervaleGlobalPrompts::Kind kind) {
    switch (kind) {
        case AmbervaleGlobalPrompts::Kind::portConflict: return "alert.portConflict";
        case AmbervaleGlobalPrompts::Kind::updateProgress: return "alert.updateProgress";
        case AmbervaleGlobalPrompts::Kind::update: return "alert.update";
        case AmbervaleGlobalPrompts::Kind::proxyHelper: return "alert.proxyHelper";
        case AmbervaleGlobalPrompts::Kind::none: break;
    }
    return "";
}

void clearUpdateProgress(AmbervaleRuntime& runtime) {
    runtime.updateProgress.set(std::nullopt);
    runtime.updateError.set(std::nullopt);
}

void openLoginItems(AmbervaleRuntime& runtime) { runtime.openProxyHelperApprovalSettings(); }
// Stored across launches: the plain question stays away until the helper runs.
void dismissProxyPrompt(AmbervaleRuntime& runtime) { runtime.dismissProxyHelperPrompt(); }

}  // namespace

AmbervaleGlobalPrompts::AmbervaleGlobalPrompts(RuntimeBridge& bridge, QWidget& window)
    : QObject(&window), bridge_(bridge), window_(window) {}

AmbervaleGlobalPrompts::~AmbervaleGlobalPrompts() {
    // The window goes with its boxes; none of them answers on its way out.
    if (box_) box_->disconnect(this);
}

AmbervaleGlobalPrompts::Wanted AmbervaleGlobalPrompts::wanted(const RuntimeSnapshot& s) {
    // A question that holds up a start comes first, then what the owner is
    // waiting for (an update running), then offers.
    if (s.portConflictPrompt) {
        return {Kind::portConflict, FormControls::text(s.portConflictPrompt->id), QStringLiteral("Port in use"),
                FormControls::text(s.portConflictPrompt->message())};
    }
    if (s.updateProgress || s.updateError) {
        return {Kind::updateProgress, QStringLiteral("updating"), QStringLiteral("Atualizando"),
                FormControls::text(s.updateError ? *s.updateError : *s.updateProgress)};
    }
    if (s.updatePrompt) {
        const auto& prompt = *s.updatePrompt;
        return {Kind::update, FormControls::text(prompt.version + "|" + prompt.build),
                QStringLiteral("Update available \u2014 ") + FormControls::text(prompt.version) + QStringLiteral(" (") +
                    FormControls::text(prompt.build) + QStringLiteral(")"),
                FormControls::text(prompt.notes)};
    }
    if (s.proxyHelperPrompt) {
        return {Kind::proxyHelper, FormControls::text(s.proxyHelperPrompt->id), FormControls::text(s.proxyHelperPrompt->title()),
                FormControls::text(s.proxyHelperPrompt->message())};
    }
    return {};
}

void AmbervaleGlobalPrompts::showSnapshot(const RuntimeSnapshot& snapshot) {
    latest_ = snapshot;
    if (answering_) return;
    const Wanted next = wanted(snapshot);
    if (box_ && next.kind == shownKind_ && next.key == shownKey_) {
        // The same question with newer words (a download line, then the install line).
        box_->setWindowTitle(next.title);
        box_->setText(next.title);
        box_->setInformativeText(next.message);
        return;
    }
    if (box_) withdraw();
    if (next.kind != Kind::none) open(next);
}

std::vector<AmbervaleGlobalPrompts::Button> AmbervaleGlobalPrompts::buttons(Kind kind) const {
    switch (kind) {
        case Kind::portConflict:
            return {{tr("Stop and continue"), "alert.stopAndContinue", QMessageBox::DestructiveRole,
                     [](AmbervaleRuntime& r) { r.resolvePortConflict(true); }, {}},
                    {tr("Cancel"), "alert.cancel", QMessageBox::RejectRole,
                     [](AmbervaleRuntime& r) { r.resolvePortConflict(false); }, {}}};
        case Kind::update:
            return {{tr("Install and restart"), "alert.installAndRestart", QMessageBox::AcceptRole,
                     [](AmbervaleRuntime& r) { r.skipUpdate(false); },
                     [](std::shared_ptr<AmbervaleRuntime> r) -> boost::asio::awaitable<void> {
                         co_await r->installUpdate();
                     }},
                    {tr("Download only"), "alert.downloadOnly", QMessageBox::ActionRole,
                     [](AmbervaleRuntime& r) { r.openUpdateDownload(); }, {}},
                    {tr("Later"), "alert.later", QMessageBox::RejectRole,
                     [](AmbervaleRuntime& r) { r.skipUpdate(false); }, {}},
                    {tr("Skip this version"), "alert.skipThisVersion", QMessageBox::ActionRole,
                     [](AmbervaleRuntime& r) { r.skipUpdate(true); }, {}}};
        case Kind::updateProgress:
            return {{tr("OK"), "alert.ok", QMessageBox::AcceptRole, clearUpdateProgress, {}}};
        case Kind::proxyHelper:
            return {{QString::fromUtf8(ProxyHelperApprovalPrompt::openButtonTitle), "alert.openLoginItems",
                     QMessageBox::AcceptRole, openLoginItems, {}},
                    {QStringLiteral("Not now"), "alert.notNow", QMessageBox::RejectRole, dismissProxyPrompt, {}}};
        case Kind::none: break;
    }
    return {};
}

AmbervaleGlobalPrompts::Call AmbervaleGlobalPrompts::closingCall(Kind kind) const {
    switch (kind) {
        case Kind::portConflict: return [](AmbervaleRuntime& r) { r.resolvePortConflict(false); };
        case Kind::update: return [](AmbervaleRuntime& r) { r.skipUpdate(false); };
        case Kind::updateProgress: return clearUpdateProgress;
        case Kind::proxyHelper: return dismissProxyPrompt;
        case Kind::none: break;
    }
    return [](AmbervaleRuntime&) {};
}

void AmbervaleGlobalPrompts::open(const Wanted& next) {
    auto* box = new QMessageBox(&window_);
    box->setObjectName(QString::fromLatin1(promptObjectNameOf(next.kind)));
    box->setIcon(next.kind == Kind::portConflict ? QMessageBox::Warning : QMessageBox::Information);
    box->setWindowTitle(next.title);
    box->setText(next.title);
    box->setInformativeText(next.message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    pressed_.clear();
    for (const auto& button : buttons(next.kind)) {
        auto* widget = box->addButton(button.label, static_cast<QMessageBox::ButtonRole>(button.role));
        widget->setObjectName(QString::fromLatin1(button.objectName));
        widget->setAccessibleName(button.label);
        pressed_[widget] = button;
        if (button.role == QMessageBox::RejectRole) {
            box->setEscapeButton(widget);
            // Return must never stop someone else's processes by accident.
            if (next.kind == Kind::portConflict) box->setDefaultButton(static_cast<QPushButton*>(widget));
        }
    }
    connect(box, &QMessageBox::finished, this, [this, box] { answered(box->clickedButton()); });
    box_ = box;
    shownKind_ = next.kind;
    shownKey_ = next.key;
    box->open();
}

void AmbervaleGlobalPrompts::answered(QAbstractButton* clicked) {
    std::optional<Button> button;
    if (const auto found = pressed_.find(clicked); found != pressed_.end()) button = found->second;
    if (button && std::string_view(button->objectName) == "alert.openLoginItems") {
        QGuiApplication::clipboard()->setText(proxyHelperApprovalCommand());
    }
    Call closing = closingCall(shownKind_);
    box_ = nullptr;
    shownKind_ = Kind::none;
    shownKey_.clear();
    pressed_.clear();
    answering_ = true;
    Call call = button ? button->call : Call();
    bridge_.request<bool>(
        this,
        [call, closing](AmbervaleRuntime& runtime) {
            if (call) call(runtime);
            closing(runtime);
            return true;
        },
        // The snapshot the answer causes comes after this; older ones are skipped.
        [this](bool) { answering_ = false; });
    if (button && button->then) bridge_.spawn(button->then);
}

void AmbervaleGlobalPrompts::withdraw() {
    QMessageBox* box = box_;
    box_ = nullptr;
    shownKind_ = Kind::none;
    shownKey_.clear();
    pressed_.clear();
    box->disconnect(this);
    box->close();
}

}  // namespace velto
