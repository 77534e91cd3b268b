#include "app/ui/CloudAccountAuthPanel.hpp"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "MacAmbervaleKit/runtime/AmbervaleRuntime.hpp"
#include "app/ui/AmbervaleViewHelpers.hpp"
#include "app/ui/CloudSignInWithAppleButtonFace.hpp"
#include "app/ui/FormSection.hpp"
#include "app/ui/NamedWidget.hpp"
#include "app/ui/PasswordRule.hpp"
#include "app/ui/PrivacyPolicyLink.hpp"
#include "app/ui/RuntimeBridge.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

QString modeTitle(CloudAuthMode mode) { return QString::fromStdString(CloudAuthModes::rawValue(mode)); }

void styleAsCaption2(QLabel* label, const QColor& colour) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.78);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

}  // namespace

CloudAccountAuthPanel::CloudAccountAuthPanel(RuntimeBridge& bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge) {
    setObjectName(QStringLiteral("account.authPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(12);

    apple_ = new CloudSignInWithAppleButtonFace(bridge_, this);
    column->addWidget(apple_);
    column->addWidget(buildSeparator());
    column->addWidget(buildModePicker());

    email_ = named(new QLineEdit(this), "account.email", QStringLiteral("Email"));
    email_->setPlaceholderText(QStringLiteral("Email"));
    email_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    column->addWidget(email_);
    password_ = buildPasswordField("account.password");
    column->addWidget(password_);
    confirmPassword_ = buildPasswordField("account.confirmPassword");
    confirmPassword_->setPlaceholderText(QStringLiteral("Confirm password"));
    confirmPassword_->setAccessibleName(QStringLiteral("Confirm password"));
    column->addWidget(confirmPassword_);
    message_ = named(new QLabel(this), "account.validationMessage", QStringLiteral("Password message"));
    styleAsCaption2(message_, QColor(0xFF, 0x95, 0x00));
    column->addWidget(message_);

    auto* actionRow = new QHBoxLayout;
    submit_ = named(new QPushButton(this), "account.submit", {});
    submit_->setMinimumHeight(30);
    connect(submit_, &QPushButton::clicked, this, &CloudAccountAuthPanel::submit);
    actionRow->addWidget(submit_);
    progress_ = named(new QProgressBar(this), "account.progress", QStringLiteral("Working"));
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumSize(48, 8);
    actionRow->addWidget(progress_);
    actionRow->addStretch(1);
    column->addLayout(actionRow);

    hint_ = named(new QLabel(this), "account.hint", {});
    hint_->setWordWrap(true);
    styleAsCaption2(hint_, palette().color(QPalette::PlaceholderText));
    column->addWidget(hint_);
    auto* privacy = new PrivacyPolicyLink("account.panelPrivacy", this);
    QFont caption = privacy->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    privacy->setFont(caption);
    column->addWidget(privacy, 0, Qt::AlignLeft);

    for (QLineEdit* field : {email_, password_, confirmPassword_}) {
        connect(field, &QLineEdit::textChanged, this, &CloudAccountAuthPanel::refresh);
    }
    setMode(CloudAuthMode::signIn);
}

QWidget* CloudAccountAuthPanel::buildSeparator() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    QColor lineColour = palette().color(QPalette::PlaceholderText);
    lineColour.setAlphaF(0.25f);
    auto line = [&] {
        auto* rule = new QFrame(row);
        rule->setFixedHeight(1);
        rule->setAutoFillBackground(true);
        QPalette filled = rule->palette();
        filled.setColor(QPalette::Window, lineColour);
        rule->setPalette(filled);
        rule->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return rule;
    };
    layout->addWidget(line(), 1, Qt::AlignVCenter);
    auto* text = new QLabel(QStringLiteral("or email"), row);
    styleAsCaption2(text, palette().color(QPalette::PlaceholderText));
    layout->addWidget(text, 0, Qt::AlignVCenter);
    layout->addWidget(line(), 1, Qt::AlignVCenter);
    return row;
}

QWidget* CloudAccountAuthPanel::buildModePicker() {
    auto* picker = named(new QWidget(this), "account.mode", QStringLiteral("Mode"));
    auto* row = new QHBoxLayout(picker);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    modes_ = new QButtonGroup(picker);
    modes_->setExclusive(true);
    for (CloudAuthMode mode : CloudAuthModes::allCases) {
        const char* name = mode == CloudAuthMode::signIn ? "account.mode.signIn" : "account.mode.create";
        auto* segment = named(new QPushButton(modeTitle(mode), picker), name, modeTitle(mode));
        segment->setCheckable(true);
        modes_->addButton(segment, static_cast<int>(mode));
        row->addWidget(segment, 1);
    }
    connect(modes_, &QButtonGroup::idClicked, this, [this](int id) { setMode(static_cast<CloudAuthMode>(id)); });
    return picker;
}

QLineEdit* CloudAccountAuthPanel::buildPasswordField(const char* objectName) {
    auto* field = named(new QLineEdit(this), objectName, QStringLiteral("Password"));
    field->setEchoMode(QLineEdit::Password);
    // Kept out of prediction, learning and history by input methods.
    field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText);
    return field;
}

std::optional<QString> CloudAccountAuthPanel::validationMessage(const std::string& password,
                                                                const std::string& confirmPassword) {
    if (!password.empty() && !passwordMeetsRule(password)) {
        return QStringLiteral("Use at least 10 characters with a letter and a digit.");
    }
    if (!confirmPassword.empty() && confirmPassword != password) return QStringLiteral("Passwords do not match.");
    return std::nullopt;
}

bool CloudAccountAuthPanel::submitDisabled(bool cloudBusy, CloudAuthMode mode, const std::string& email,
                                           const std::string& password, const std::string& confirmPassword) {
    return cloudBusy || !emailLooksValid(email) || !passwordMeetsRule(password) ||
           (mode == CloudAuthMode::create && password != confirmPassword);
}

void CloudAccountAuthPanel::showSnapshot(const RuntimeSnapshot& snapshot) {
    cloudBusy_ = snapshot.cloudBusy;
    refresh();
}

void CloudAccountAuthPanel::setMode(CloudAuthMode mode) {
    mode_ = mode;
    modes_->button(static_cast<int>(mode))->setChecked(true);
    const bool create = mode == CloudAuthMode::create;
    const QString passwordTitle = create ? QStringLiteral("Password (min 10, letter + digit)") : QStringLiteral("Password");
    password_->setPlaceholderText(passwordTitle);
    password_->setAccessibleName(passwordTitle);
    confirmPassword_->setVisible(create);
    submit_->setText(modeTitle(mode));
    submit_->setAccessibleName(modeTitle(mode));
    hint_->setText(create ? QStringLiteral("Creates a Velto account and signs this computer in. You can always use "
                                           "Connection without an account.")
                          : QStringLiteral("Sign in with an existing Velto account shared with your iPad or extension."));
    refresh();
}

void CloudAccountAuthPanel::refresh() {
    const std::string password = password_->text().toStdString();
    const std::string confirm = confirmPassword_->text().toStdString();
    const auto message =
        mode_ == CloudAuthMode::create ? validationMessage(password, confirm) : std::optional<QString>();
    message_->setText(message.value_or(QString()));
    message_->setVisible(message.has_value());
    submit_->setEnabled(!submitDisabled(cloudBusy_, mode_, email_->text().toStdString(), password, confirm));
    progress_->setVisible(cloudBusy_);
}

void CloudAccountAuthPanel::submit() {
    if (!submit_->isEnabled()) return;
    const bool create = mode_ == CloudAuthMode::create;
    bridge_.spawn([create, email = UnicodeText::trimmed(email_->text().toStdString()),
                   password = password_->text().toStdString()](
                      std::shared_ptr<AmbervaleRuntime> runtime) -> boost::asio::awaitable<void> {
        if (create) {
            co_await runtime->cloudCreateAccount(email, password);
        } else {
            co_await runtime->cloudSignIn(email, password);
        }
    });
}

}  // namespace velto
