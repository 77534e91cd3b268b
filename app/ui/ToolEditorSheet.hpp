#pragma once

#include <QDialog>
#include <QString>

#include <string>

class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace velto {

// The frame of the tool editors: a window-modal sheet with a title that
// follows the name field, a form, an optional caption, and Cancel / Save.
// It edits a working copy; the owner of the sheet stores it on Save and
// closes the sheet on success, so a refused save keeps everything typed.
// Cancel, Escape or closing the window discard the copy.
class ToolEditorSheet : public QDialog {
    Q_OBJECT

public:
    ToolEditorSheet(const QString& prefix, QSize minimum, QWidget* parent);

    QPushButton* saveButton() const { return save_; }
    QString titleText() const;

protected:
    // Lays out the form and the caption under it; call once from the
    // derived constructor, after the fields exist.
    void finish(const QString& caption);
    QLineEdit* addLine(const char* name, const QString& label, bool monospaced);
    QPlainTextEdit* addText(const char* name, const QString& label, int minLines, int maxLines, bool monospaced);
    // A field that writes every change into `target` of the working copy;
    // the title and Save follow when `refreshes`.
    QLineEdit* addBoundLine(const char* name, const QString& label, bool monospaced, std::string& target,
                            bool refreshes);
    QPlainTextEdit* addBoundText(const char* name, const QString& label, int minLines, int maxLines,
                                 std::string& target);
    QCheckBox* addToggle(const char* name, const QString& label, bool& target);
    QFormLayout* form() const { return form_; }
    // Re-reads the title and Save's state from the working copy.
    void refresh();

    virtual QString title() const = 0;
    virtual bool canSave() const = 0;
    virtual void save() = 0;

    QString prefix_;

private:
    QLabel* title_ = nullptr;
    QFormLayout* form_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QPushButton* save_ = nullptr;
};

// Whether a text, trimmed of blanks and line breaks, is empty.
bool isBlank(const std::string& text);

}  // namespace velto
