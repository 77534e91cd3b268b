#pragma once

#include <QLineEdit>

#include <optional>

namespace velto {

// A text field for a listening port. It shows the runtime's port in the
// current locale without grouping; a committed edit (Return, or focus
// leaving) that reads as a port from 0 to 65535 is offered with
// portCommitted, and any other text springs back to the port shown.
class PortField : public QLineEdit {
    Q_OBJECT

public:
    explicit PortField(QWidget* parent = nullptr);

    // Shows `port`, unless the owner is in the middle of an edit.
    void showPort(int port);
    // The port `text` names, when it is one.
    static std::optional<int> parsePort(const QString& text);

signals:
    void portCommitted(int port);

private:
    void commit();

    int shown_ = 0;
};

}  // namespace velto
