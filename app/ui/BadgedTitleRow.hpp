#pragma once

#include <QString>

namespace velto {

// The title line of a tool row: the name, and at the trailing edge a small
// capsule badge ("Agent", "On") only while the row's flag is set.
struct BadgedTitleRow {
    QString name;
    QString badge;  // empty: no badge

    bool operator==(const BadgedTitleRow&) const = default;
};

BadgedTitleRow badgedTitleRow(const QString& name, const QString& badgeText, bool flag);

}  // namespace velto
