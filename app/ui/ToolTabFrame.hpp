#pragma once

#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;

namespace velto {

class HostToolWorker;
class ToolRowDelegate;
class ToolRowModel;

// The shape the Scripts, MCP and Skills tabs share: a first section with an
// explanation, the message line and the tab's buttons (and a busy indicator
// when the tab has one), and a second section "Registered (N)" with the list
// or its empty text. Control names start with the tab's prefix
// ("scripts.message", "mcp.list", ...).
class ToolTabFrame : public QWidget {
    Q_OBJECT

public:
    struct Texts {
        QString prefix;
        QString header;
        QString explanation;
        QString addTitle;
        QString emptyText;
        QString footer;
        bool hasBusyIndicator = false;
    };

    explicit ToolTabFrame(const Texts& texts, QWidget* parent = nullptr);

    QPushButton* addButton() const { return add_; }
    QPushButton* refreshButton() const { return refresh_; }
    QListView* list() const { return list_; }
    ToolRowModel* model() const { return model_; }
    ToolRowDelegate* delegate() const { return delegate_; }

    // Absent hides the line.
    void setMessage(const std::optional<QString>& message);
    void setBusy(bool busy);
    // The header's count and the empty text follow the model.
    void showCount();
    // The footer says where the tab keeps its documents. The first time this
    // is asked, `footer` runs on the worker (it opens the tab's store there)
    // and its text replaces the first one; later asks do nothing.
    void showFooterOnce(HostToolWorker& worker, std::function<QString()> footer);
    // "Stored under ~/.local/share/VeltoMacAmbervale/MCP/."
    static QString storedUnder(const std::filesystem::path& folder);

private:
    Texts texts_;
    QLabel* message_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* registered_ = nullptr;
    QLabel* empty_ = nullptr;
    QListView* list_ = nullptr;
    ToolRowModel* model_ = nullptr;
    ToolRowDelegate* delegate_ = nullptr;
    QLabel* footer_ = nullptr;
    bool footerAsked_ = false;
};

}  // namespace velto
