#include "app/ui/HostToolWorker.hpp"

#include "protocol/wire/UTF8Repair.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

QString HostToolWorker::messageOf(const std::string& text) {
    constexpr std::size_t kShownCharacters = 200;
    return QString::fromStdString(UnicodeText::characterPrefix(repairedUTF8(text), kShownCharacters));
}

}  // namespace velto
