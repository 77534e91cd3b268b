#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "app/ui/RuntimeSnapshot.hpp"

class QDialog;
class QPushButton;

namespace velto {

class RuntimeBridge;

// "Delete Account…" and its confirmation. The dialog is window-modal, its
// field starts empty each time it opens (a pre-filled address would turn
// "type your email" into one click), "Cancel" is the default button, and
// "Delete permanently" is enabled only while the trimmed text matches the
// account's e-mail ignoring case. The text goes to the cloud as typed; the
// cloud still decides.
class CloudAmbervaleDeleteAccountRow : public QWidget {
    Q_OBJECT

public:
    explicit CloudAmbervaleDeleteAccountRow(RuntimeBridge& bridge, QWidget* parent = nullptr);

    void showSnapshot(const RuntimeSnapshot& snapshot);
    // The open confirmation, if any.
    QDialog* dialog() const;

    // The confirmation's text: the paragraphs, the owner's one only for a
    // role of exactly "owner".
    static QString confirmationMessage(const std::optional<CloudTeamSnapshot>& team);
    // Whether what was typed names the account: both trimmed, compared
    // without regard to case.
    static bool confirmationMatches(const std::string& typed, const std::optional<std::string>& accountEmail);

private:
    void openConfirmation();

    RuntimeBridge& bridge_;
    RuntimeSnapshot shown_;
    QPushButton* delete_ = nullptr;
};

}  // namespace velto
