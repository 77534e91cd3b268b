#pragma once

#include <QPushButton>

#include <memory>

namespace velto {

class RuntimeBridge;

// The window's face of the provider sign-in button: the browser form of
// the button's view-model, which lives on the main actor. A press runs the
// application's browser sign-in; the face is disabled and dimmed from the
// press until that attempt has ended. Success reloads the cloud session and
// writes one "oauth onDone" line; a failure becomes the runtime's cloudError.
class CloudSignInWithAppleButtonFace : public QPushButton {
    Q_OBJECT

public:
    explicit CloudSignInWithAppleButtonFace(RuntimeBridge& bridge, QWidget* parent = nullptr);
    ~CloudSignInWithAppleButtonFace() override;

    bool busy() const { return busy_; }

private:
    struct Model;
    void press();
    void showBusy(bool busy);
    void showEnabled();

    RuntimeBridge& bridge_;
    std::shared_ptr<Model> model_;
    bool busy_ = false;
};

}  // namespace velto
