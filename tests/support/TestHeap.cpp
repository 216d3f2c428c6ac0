/*
 * Backs the module's heap, memory and string calls with the C library, while one shared state
 * counts allocations and frees and picks the allocation to fail.
 */
#include "support/TestHeap.h"

#include <cstdlib>
#include <cstring>

#include "platform/kivPltfm.h"

namespace testheap {

State& state() {
    static State s;
    return s;
}

// Blocks still held are not freed; freeing one afterwards takes live below zero.
void reset() { state() = State{}; }

}  // namespace testheap

KivHandle kivHeapAlloc(int32_t, uint32_t size, int32_t) {
    auto& s = testheap::state();
    s.sizes.push_back(size);
    // The count rises even on failure: failAt 0 refuses only the first call, and -1 matches none.
    if (s.allocations++ == s.failAt) return 0;
    // malloc(0) may return null, which would look like a failed allocation.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) s.live++;
    return reinterpret_cast<KivHandle>(p);
}

void* kivHeapLock(int32_t, KivHandle handle, int32_t) { return reinterpret_cast<void*>(handle); }

int32_t kivHeapUnlock(int32_t, KivHandle, int32_t) { return 1; }

int32_t kivHeapFree(int32_t, KivHandle handle) {
    testheap::state().live--;
    std::free(reinterpret_cast<void*>(handle));
    return 7;  // a value of its own, to see that Destroy hands it on
}

void kivMemCopy(void* destination, const void* source, uint32_t count) {
    if (count != 0) std::memcpy(destination, source, count);
}

void kivMemSet(void* destination, uint32_t value, uint32_t count) {
    if (count != 0) std::memset(destination, static_cast<int>(value & 0xFF), count);
}

void kivMemZero(void* destination, uint32_t count) {
    if (count != 0) std::memset(destination, 0, count);
}

void kivStrFromCStr(uint16_t* destination, const char* source) {
    // Unsigned, so byte 0xE9 widens to 0x00E9, not 0xFFE9.
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    while (*s != 0) *destination++ = *s++;
    *destination = 0;
}
