/*
 * Puts a handle-based heap and block routines over the C library: a handle is malloc's address as
 * an integer, so locking is a cast and unlocking does nothing.
 */
#include "platform/kivPltfm.h"

#include <cstdlib>
#include <cstring>

KivHandle kivHeapAlloc(int32_t, uint32_t size, int32_t) {
    // A handle is the block's own address; 0 means no block.
    return reinterpret_cast<KivHandle>(std::malloc(size == 0 ? 1 : size));
}

void* kivHeapLock(int32_t, KivHandle handle, int32_t) { return reinterpret_cast<void*>(handle); }

int32_t kivHeapUnlock(int32_t, KivHandle, int32_t) { return 1; }

int32_t kivHeapFree(int32_t, KivHandle handle) {
    std::free(reinterpret_cast<void*>(handle));
    return 1;
}

void kivMemCopy(void* destination, const void* source, uint32_t count) {
    if (count != 0) std::memcpy(destination, source, count);
}

void kivMemSet(void* destination, uint32_t value, uint32_t count) {
    if (count != 0) std::memset(destination, static_cast<int>(value & 0xFFu), count);
}

void kivMemZero(void* destination, uint32_t count) {
    if (count != 0) std::memset(destination, 0, count);
}

void kivStrFromCStr(uint16_t* destination, const char* source) {
    // Unsigned bytes keep 0xE9 as U+00E9; a signed char would widen to 0xFFE9.
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    while (*s != 0) *destination++ = *s++;
    *destination = 0;
}
