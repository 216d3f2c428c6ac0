// The platform services the module uses: a heap of handle-based blocks
// (allocate, lock to an address, unlock, free), block copy, fill and zero,
// and one text conversion (8-bit names into the UTF-16 of the descriptor).
// They are all it needs besides the host's stream. The module is
// self-contained: this layer is built into it, over the C library, so that
// the module asks the host for nothing beyond its stream and every call site
// names the service it uses by one name.
#pragma once

#include <cstdint>

// A heap handle. It is 32 bits in the 32-bit module; in 64-bit builds it must
// hold an address and so is pointer-sized.
typedef uintptr_t KivHandle;

// Returns a handle for a new block of size bytes, or 0.
KivHandle kivHeapAlloc(int32_t flags, uint32_t size, int32_t options);
// Returns the block's writable address, valid until the block is freed.
void* kivHeapLock(int32_t flags, KivHandle handle, int32_t options);
int32_t kivHeapUnlock(int32_t flags, KivHandle handle, int32_t options);
// Releases the block; returns 1.
int32_t kivHeapFree(int32_t flags, KivHandle handle);

void kivMemCopy(void* destination, const void* source, uint32_t count);
// Sets count bytes to the low 8 bits of value.
void kivMemSet(void* destination, uint32_t value, uint32_t count);
void kivMemZero(void* destination, uint32_t count);
// Converts zero-terminated 8-bit text (read as Latin-1: each byte is the
// code point of the same value) into zero-terminated UTF-16.
void kivStrFromCStr(uint16_t* destination, const char* source);
