// The owner's authorized-keys file: arbitrary text through the line splitter,
// the field cutter and the SSH engine's key parser. Every key that parses
// must match itself and the key it is copied from, and parsing the same
// text twice must give the same keys.
//
// The file is read whole, so unlike the network harnesses no byte picks a
// read size. The text cut at its first blank also goes straight to
// SSHPublicKey as a type and a blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "MacAmbervaleKit/ssh/auth/AuthorizedKeys.hpp"
#include "MacAmbervaleKit/ssh/auth/SSHPublicKey.hpp"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto keys = AuthorizedKeys::parse(text);
    const auto again = AuthorizedKeys::parse(text);
    if (keys.size() != again.size()) std::abort();
    for (std::size_t index = 0; index < keys.size(); ++index) {
        if (!(keys[index] == again[index])) std::abort();
        auto copy = SSHPublicKey::copyOf(keys[index].engineKey());
        if (!copy || !(*copy == keys[index])) std::abort();
    }
    // The whole text as one type and one blob, cut at the first blank.
    const std::size_t blank = text.find(' ');
    if (blank != std::string_view::npos) {
        (void)SSHPublicKey::fromOpenSSH(text.substr(0, blank), text.substr(blank + 1));
    }
    return 0;
}
