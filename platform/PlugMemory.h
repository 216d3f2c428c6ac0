// The module's only allocation pair. Each block carries its heap handle in
// the bytes right in front of the address handed out (4 bytes in the 32-bit
// module, a pointer's width in 64-bit builds), so PlugFree needs nothing but
// the address.
#pragma once

#include <cstdint>

#include "platform/kivPltfm.h"

inline constexpr uint32_t kPlugAllocPrefix = sizeof(KivHandle);

// Returns a new block of size bytes, or null when the heap has none or the
// size plus the prefix does not fit 32 bits.
void* PlugAlloc(uint32_t size);
// Releases a block from PlugAlloc (never null); returns kivHeapFree's result.
int32_t PlugFree(void* block);
