#include "app/ui/TeamInviteEditor.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/NamedWidget.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

TeamInviteEditor::TeamInviteEditor(RuntimeBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
    setObjectName(QStringLiteral("account.inviteEditor"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    email_ = named(new QLineEdit(this), "account.inviteEmail", QStringLiteral("Invite email"));
    email_->setPlaceholderText(QStringLiteral("Invite email"));
    row->addWidget(email_, 1);
    invite_ = named(new QPushButton(QStringLiteral("Invite"), this), "account.invite", QStringLiteral("Invite"));
    row->addWidget(invite_);
    connect(email_, &QLineEdit::textChanged, this, &TeamInviteEditor::refresh);
    connect(invite_, &QPushButton::clicked, this, &TeamInviteEditor::invite);
    refresh();
}

void TeamInviteEditor::setCloudBusy(bool busy) {
    cloudBusy_ = busy;
    refresh();
}

void TeamInviteEditor::clear() { email_->clear(); }

void TeamInviteEditor::refresh() {
    invite_->setEnabled(!cloudBusy_ && !UnicodeText::trimmed(email_->text().toStdString()).empty());
}

void TeamInviteEditor::invite() {
    const std::string email = UnicodeText::trimmed(email_->text().toStdString());
    if (email.empty()) return;
    auto toEditor = bridge_.guiPoster(this);
    bridge_.spawn([email, toEditor, editor = QPointer<TeamInviteEditor>(this)](
                      std::shared_ptr<AmbervaleRuntime> runtime) -> boost::asio::awaitable<void> {
        co_await runtime->inviteTeammate(email);
        toEditor([editor] {
            if (editor) editor->clear();
        });
    });
}

}  // namespace velto
