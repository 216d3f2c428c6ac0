// Reads for the checks: what a Read delivered, as a count of bytes held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/PlugStream.h"

namespace qvl {

// Reads up to count bytes into buffer and gives how many the checks may
// take as held: the host's answer when it lies between 0 and count, else 0
// (a stream that claims more than it was asked for delivered nothing usable).
inline size_t readHeld(PlugStream* stream, void* buffer, int32_t count) {
    const int32_t got = stream->read(stream, buffer, count);
    return got >= 0 && got <= count ? static_cast<size_t>(got) : 0;
}

}  // namespace qvl
