#include "app/ui/BadgedTitleRow.hpp"

namespace velto {

BadgedTitleRow badgedTitleRow(const QString& name, const QString& badgeText, bool flag) {
    return BadgedTitleRow{name, flag ? badgeText : QString()};
}

}  // namespace velto
