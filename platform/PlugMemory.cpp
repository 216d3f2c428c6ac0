/*
 * Turns the handle-based heap into plain pointers: PlugAlloc keeps a block locked for its whole
 * life, and PlugFree recovers the handle, unlocks and frees.
 */
#include "platform/PlugMemory.h"

void* PlugAlloc(uint32_t size) {
    // Subtracting from the maximum keeps the test itself from wrapping.
    if (size > UINT32_MAX - kPlugAllocPrefix) return nullptr;
    KivHandle handle = kivHeapAlloc(0, size + kPlugAllocPrefix, 0);
    if (handle == 0) return nullptr;
    auto* base = static_cast<uint8_t*>(kivHeapLock(0, handle, 0));
    if (base == nullptr) {
        kivHeapFree(0, handle);
        return nullptr;
    }
    kivMemCopy(base, &handle, kPlugAllocPrefix);
    return base + kPlugAllocPrefix;
}

int32_t PlugFree(void* block) {
    KivHandle handle;
    kivMemCopy(&handle, static_cast<uint8_t*>(block) - kPlugAllocPrefix, kPlugAllocPrefix);
    kivHeapUnlock(0, handle, 0);
    return kivHeapFree(0, handle);
}
