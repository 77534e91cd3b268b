#pragma once

// What the record harnesses share: the first byte of an input picks one of
// the harness's decoders, the rest is the JSON text it is fed. Text that is
// not JSON ends at the reader, as it would for a peer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/wire/Error.hpp"
#include "protocol/wire/JSONText.hpp"

namespace velto::fuzz {

using RecordDecoder = void (*)(const Json&);

template <std::size_t N>
int feedRecordDecoder(const RecordDecoder (&decoders)[N], const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const RecordDecoder decoder = decoders[data[0] % N];
    Json json;
    try {
        json = parseJSON(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    } catch (const Error&) {
        return 0;
    }
    decoder(json);
    return 0;
}

}  // namespace velto::fuzz
