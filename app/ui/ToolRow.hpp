#pragma once

#include <QString>

#include <vector>

#include "app/ui/BadgedTitleRow.hpp"

namespace velto {

// One row of a tool list as the delegate paints it: the title line, the text
// lines under it and a row of small buttons.
struct ToolRow {
    struct Line {
        enum class Style { caption, monospaced, tertiary };
        QString text;
        Style style = Style::caption;
        int maxLines = 0;  // 0: as many as the text needs
    };
    struct Button {
        QString title;
        bool enabled = true;
        bool destructive = false;
    };

    BadgedTitleRow title;
    std::vector<Line> lines;
    std::vector<Button> buttons;
};

}  // namespace velto
