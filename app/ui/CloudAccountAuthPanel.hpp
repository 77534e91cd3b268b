#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "app/ui/CloudAuthMode.hpp"
#include "app/ui/RuntimeSnapshot.hpp"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace velto {

class CloudSignInWithAppleButtonFace;
class RuntimeBridge;

// The signed-out Account tab's sign-in: the provider sign-in through the
// browser, or an e-mail form that signs in or creates an account. It only
// collects input and starts runtime operations; failures and progress come
// back through the runtime's cloudError, cloudBusy and cloudStatus, which the
// tab shows. Passwords are masked, kept out of input-method prediction and
// history, sent exactly as typed and never logged or shown.
class CloudAccountAuthPanel : public QWidget {
    Q_OBJECT

public:
    explicit CloudAccountAuthPanel(RuntimeBridge& bridge, QWidget* parent = nullptr);

    void showSnapshot(const RuntimeSnapshot& snapshot);
    CloudAuthMode mode() const { return mode_; }

    // The one line under the confirmation field (Create account only): the
    // rule first, then a mismatch; none when neither applies.
    static std::optional<QString> validationMessage(const std::string& password, const std::string& confirmPassword);
    // Whether the submit button is disabled: busy, an e-mail that does not
    // look like one, a password outside the rule (in both modes), or, when
    // creating, a confirmation that differs.
    static bool submitDisabled(bool cloudBusy, CloudAuthMode mode, const std::string& email,
                               const std::string& password, const std::string& confirmPassword);

private:
    QWidget* buildSeparator();
    QWidget* buildModePicker();
    QLineEdit* buildPasswordField(const char* objectName);
    void setMode(CloudAuthMode mode);
    void refresh();
    void submit();

    RuntimeBridge& bridge_;
    CloudAuthMode mode_ = CloudAuthMode::signIn;
    bool cloudBusy_ = false;

    CloudSignInWithAppleButtonFace* apple_ = nullptr;
    QButtonGroup* modes_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirmPassword_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* submit_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* hint_ = nullptr;
};

}  // namespace velto
