#pragma once

#include <QColor>
#include <QWidget>

#include <string>

class QLabel;

namespace velto {

// A status value: a symbol followed by its text, both in the status's
// colour. Its accessible name is the text, so assistive technology reads
// the state rather than the picture.
class SymbolLabel : public QWidget {
    Q_OBJECT

public:
    explicit SymbolLabel(QWidget* parent = nullptr);

    void setStatus(const std::string& symbol, const QString& text, const QColor& color);
    QString text() const;
    const std::string& symbol() const { return symbol_; }
    QColor color() const { return color_; }

private:
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
    std::string symbol_;
    QColor color_;
};

}  // namespace velto
