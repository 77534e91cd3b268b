#pragma once

// What the stream harnesses share: the input after its first byte arrives in
// reads of a size that first byte picks (1 to 64 bytes), as a network would
// cut it, each read appended to the buffer the harness's decoder takes its
// frames from.

#include <cstddef>
#include <cstdint>

#include "protocol/wire/Bytes.hpp"

namespace velto::fuzz {

// Calls onRead(buffer) after each read; a false answer ends the input there,
// as a server ends the connection.
template <typename OnRead>
void deliverInReads(const std::uint8_t* data, std::size_t size, OnRead onRead) {
    if (size == 0) return;
    const std::size_t chunk = 1 + data[0] % 64;
    Bytes buffer;
    for (std::size_t offset = 1; offset < size; offset += chunk) {
        const std::size_t end = offset + chunk < size ? offset + chunk : size;
        buffer.insert(buffer.end(), data + offset, data + end);
        if (!onRead(buffer)) return;
    }
}

}  // namespace velto::fuzz
