#include "app/ui/CloudAmbervaleDeleteAccountRow.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/NamedWidget.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

const char* kDialogName = "account.deleteDialog";

void makeDestructive(QPushButton* button) {
    QPalette red = button->palette();
    red.setColor(QPalette::ButtonText, QColor(0xD7, 0x26, 0x1E));
    button->setPalette(red);
}

}  // namespace

CloudAmbervaleDeleteAccountRow::CloudAmbervaleDeleteAccountRow(RuntimeBridge& bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
    setObjectName(QStringLiteral("account.deleteRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    const QString title = QStringLiteral("Delete Account\u2026");
    delete_ = named(new QPushButton(title, this), "account.deleteAccount", title);
    makeDestructive(delete_);
    connect(delete_, &QPushButton::clicked, this, &CloudAmbervaleDeleteAccountRow::openConfirmation);
    row->addWidget(delete_);
    row->addStretch(1);
    showSnapshot(shown_);
}

QString CloudAmbervaleDeleteAccountRow::confirmationMessage(const std::optional<CloudTeamSnapshot>& team) {
    QStringList paragraphs{QStringLiteral("This immediately erases your Velto Cloud account, unlinks its computers, "
                                          "and signs this Ambervale out. Projects on this computer are not deleted.")};
    if (team && team->role == std::optional<std::string>("owner")) {
        paragraphs << QStringLiteral(
            "You own a Team organization \u2014 deleting this account also removes that team and its invites.");
    }
    paragraphs << QStringLiteral("Type your account email to confirm.");
    return paragraphs.join(QStringLiteral("\n\n"));
}

bool CloudAmbervaleDeleteAccountRow::confirmationMatches(const std::string& typed,
                                                         const std::optional<std::string>& accountEmail) {
    if (!accountEmail) return false;
    const std::string wanted = UnicodeText::lowercased(UnicodeText::trimmed(*accountEmail));
    return !wanted.empty() && UnicodeText::lowercased(UnicodeText::trimmed(typed)) == wanted;
}

void CloudAmbervaleDeleteAccountRow::showSnapshot(const RuntimeSnapshot& snapshot) {
    shown_ = snapshot;
    delete_->setEnabled(!snapshot.cloudBusy && snapshot.cloudEmail && !snapshot.cloudEmail->empty());
}

QDialog* CloudAmbervaleDeleteAccountRow::dialog() const {
    return findChild<QDialog*>(QString::fromLatin1(kDialogName));
}

void CloudAmbervaleDeleteAccountRow::openConfirmation() {
    if (dialog()) return;
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QString::fromLatin1(kDialogName));
    dialog->setWindowTitle(QStringLiteral("Delete Velto Cloud account?"));
    dialog->setAccessibleName(dialog->windowTitle());
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    auto* title = new QLabel(dialog->windowTitle(), dialog);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    column->addWidget(title);
    auto* message = named(new QLabel(confirmationMessage(shown_.teamSnapshot), dialog), "account.deleteMessage",
                          QStringLiteral("Message"));
    message->setWordWrap(true);
    column->addWidget(message);
    auto* typed = named(new QLineEdit(dialog), "account.deleteConfirmEmail", QStringLiteral("Type your email"));
    typed->setPlaceholderText(QStringLiteral("Type your email"));
    column->addWidget(typed);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = named(new QPushButton(QStringLiteral("Cancel"), dialog), "account.deleteCancel",
                         QStringLiteral("Cancel"));
    // Return in the field cancels: only a deliberate click deletes.
    cancel->setDefault(true);
    auto* confirm = named(new QPushButton(QStringLiteral("Delete permanently"), dialog), "account.deletePermanently",
                          QStringLiteral("Delete permanently"));
    confirm->setAutoDefault(false);
    confirm->setEnabled(false);
    makeDestructive(confirm);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);

    const std::optional<std::string> account = shown_.cloudEmail;
    connect(typed, &QLineEdit::textChanged, confirm, [confirm, account](const QString& text) {
        confirm->setEnabled(confirmationMatches(text.toStdString(), account));
    });
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, dialog, [this, dialog, typed, confirm] {
        if (!confirm->isEnabled()) return;
        bridge_.spawn([confirmEmail = typed->text().toStdString()](
                          std::shared_ptr<AmbervaleRuntime> runtime) -> boost::asio::awaitable<void> {
            co_await runtime->deleteCloudAccount(confirmEmail);
        });
        dialog->accept();
    });
    dialog->open();
    typed->setFocus();
}

}  // namespace velto
