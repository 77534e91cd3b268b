#include "platform/PlatformUUID.hpp"

#include <fstream>

#include "protocol/wire/UnicodeText.hpp"

namespace velto {

std::string PlatformUUID::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // The id is 33 bytes; a file far longer than that is not one.
    constexpr std::size_t kLongest = 256;
    std::string text(kLongest + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (static_cast<std::size_t>(in.gcount()) > kLongest) return {};
    text.resize(static_cast<std::size_t>(in.gcount()));
    return UnicodeText::lowercased(UnicodeText::trimmed(text));
}

}  // namespace velto
