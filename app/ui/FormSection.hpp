#pragma once

#include <QFrame>
#include <QString>

class QLabel;
class QVBoxLayout;

namespace velto {

// One section of a tab's grouped form: an optional header, a panel holding
// the rows, and an optional footer that wraps over as many lines as it needs.
class FormSection : public QWidget {
    Q_OBJECT

public:
    FormSection(const QString& header, const QString& footer, QWidget* parent = nullptr);

    QVBoxLayout* rows() const { return rows_; }
    QLabel* footerLabel() const { return footer_; }

    // Caption-sized text in the secondary colour, as status lines and footers use.
    static void styleAsCaption(QLabel* label);
    // Caption-sized red text, selectable when the owner may copy it.
    static void styleAsError(QLabel* label, bool selectable);

private:
    QVBoxLayout* rows_ = nullptr;
    QLabel* footer_ = nullptr;
};

}  // namespace velto
