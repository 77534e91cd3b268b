#include "app/ui/TeamInviteRows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/FormControls.hpp"
#include "app/ui/RuntimeBridge.hpp"

namespace velto {
namespace {

QWidget* list(QVBoxLayout* column, const char* objectName, QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName(QString::fromLatin1(objectName));
    auto* rows = new QVBoxLayout(box);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    column->addWidget(box);
    return box;
}

// Empties a list's box for rows built again.
QVBoxLayout* emptied(QWidget* box) {
    auto* rows = static_cast<QVBoxLayout*>(box->layout());
    while (QLayoutItem* item = rows->takeAt(0)) {
        // Hidden at once, deleted once the event that led here is over.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    return rows;
}

}  // namespace

TeamInviteRows::TeamInviteRows(RuntimeBridge& bridge, QWidget* parent) : QWidget(parent), bridge_(bridge) {
    setObjectName(QStringLiteral("account.teamRows"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    invites_ = list(column, "account.invites", this);
    members_ = list(column, "account.members", this);
    pending_ = list(column, "account.pendingInvites", this);
}

void TeamInviteRows::showTeam(const std::optional<CloudTeamSnapshot>& team, bool withRole) {
    static const std::vector<CloudTeamInvite> noInvites;
    static const std::vector<CloudTeamMember> noMembers;
    showInvites(team && withRole ? team->invites : noInvites);
    showMembers(team && withRole ? team->members : noMembers);
    showPending(team ? team->pendingInvites : noInvites);
}

void TeamInviteRows::showInvites(const std::vector<CloudTeamInvite>& invites) {
    if (shownInvites_ == invites) return;
    shownInvites_ = invites;
    QVBoxLayout* rows = emptied(invites_);
    for (const auto& invite : invites) {
        auto* row = new QWidget(invites_);
        row->setObjectName(QStringLiteral("account.invite:") + FormControls::text(invite.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* email = new QLabel(FormControls::text(invite.email), row);
        email->setAccessibleName(FormControls::text(invite.email));
        line->addWidget(email, 0, Qt::AlignVCenter);
        line->addStretch(1);
        auto* revoke = new QPushButton(QStringLiteral("Revoke"), row);
        revoke->setObjectName(QStringLiteral("account.revoke:") + FormControls::text(invite.id));
        revoke->setAccessibleName(QStringLiteral("Revoke"));
        revoke->setAccessibleDescription(FormControls::text(invite.email));
        connect(revoke, &QPushButton::clicked, this, [this, id = invite.id] {
            bridge_.spawn([id](std::shared_ptr<AmbervaleRuntime> runtime) -> boost::asio::awaitable<void> {
                co_await runtime->revokeInvite(id);
            });
        });
        line->addWidget(revoke);
        rows->addWidget(row);
    }
    invites_->setVisible(!invites.empty());
}

void TeamInviteRows::showMembers(const std::vector<CloudTeamMember>& members) {
    if (shownMembers_ == members) return;
    shownMembers_ = members;
    QVBoxLayout* rows = emptied(members_);
    for (const auto& member : members) {
        const QString line = FormControls::text(member.email) + QStringLiteral(" \u00B7 ") + FormControls::text(member.role);
        auto* label = new QLabel(line, members_);
        label->setObjectName(QStringLiteral("account.member"));
        label->setAccessibleName(line);
        QFont caption = label->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        label->setFont(caption);
        rows->addWidget(label);
    }
    members_->setVisible(!members.empty());
}

void TeamInviteRows::showPending(const std::vector<CloudTeamInvite>& pending) {
    if (shownPending_ == pending) return;
    shownPending_ = pending;
    QVBoxLayout* rows = emptied(pending_);
    for (const auto& invite : pending) {
        const QString title = QStringLiteral("Accept invite (") + FormControls::text(invite.email) + QStringLiteral(")");
        auto* accept = new QPushButton(title, pending_);
        accept->setObjectName(QStringLiteral("account.accept:") + FormControls::text(invite.id));
        accept->setAccessibleName(title);
        connect(accept, &QPushButton::clicked, this, [this, id = invite.id] {
            bridge_.spawn([id](std::shared_ptr<AmbervaleRuntime> runtime) -> boost::asio::awaitable<void> {
                co_await runtime->acceptInvite(id);
            });
        });
        rows->addWidget(accept, 0, Qt::AlignLeft);
    }
    pending_->setVisible(!pending.empty());
}

}  // namespace velto
