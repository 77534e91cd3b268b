#pragma once

#include <QWidget>

#include <vector>

#include "protocol/cloud/CloudTeamSnapshot.hpp"

class QVBoxLayout;

namespace velto {

class RuntimeBridge;

// The people rows of the Account tab's team: one row per invite sent, with
// "Revoke"; one line per member; one "Accept invite (…)" button per invite
// waiting for this account. Revoke and accept are never disabled: each
// press sends its own request. Rows are built again only when their list
// changed, so a button under the pointer stays the same button.
class TeamInviteRows : public QWidget {
    Q_OBJECT

public:
    explicit TeamInviteRows(RuntimeBridge& bridge, QWidget* parent = nullptr);

    // `team` null shows nothing; `withRole` false shows only the pending invites.
    void showTeam(const std::optional<CloudTeamSnapshot>& team, bool withRole);

private:
    void showInvites(const std::vector<CloudTeamInvite>& invites);
    void showMembers(const std::vector<CloudTeamMember>& members);
    void showPending(const std::vector<CloudTeamInvite>& pending);

    RuntimeBridge& bridge_;
    QWidget* invites_ = nullptr;
    QWidget* members_ = nullptr;
    QWidget* pending_ = nullptr;
    std::optional<std::vector<CloudTeamInvite>> shownInvites_;
    std::optional<std::vector<CloudTeamMember>> shownMembers_;
    std::optional<std::vector<CloudTeamInvite>> shownPending_;
};

}  // namespace velto
