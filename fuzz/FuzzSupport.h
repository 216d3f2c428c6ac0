// What both fuzz targets share: a check that stops the run, a host stream over
// the fuzz input that checks the calls the module makes, and a reference
// decoder of run streams that works one byte at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugin/PlugAbi.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVL_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QVL_FUZZ_ASAN 1
#endif
#ifdef QVL_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

// A broken promise of the module: print it and stop, so that the fuzzer
// records the input (and a replay fails).
#define FUZZ_CHECK(cond, ...)                                                             \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fprintf(stderr, "\n");                                                   \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// True when count bytes at p may be written: every byte is addressable.
// Without AddressSanitizer nothing can be known and the answer is yes.
inline bool writable(const void* p, int32_t count) {
#ifdef QVL_FUZZ_ASAN
    return count <= 0 ||
           __asan_region_is_poisoned(const_cast<void*>(p), static_cast<size_t>(count)) == nullptr;
#else
    (void)p;
    (void)count;
    return true;
#endif
}

// A host stream over bytes in memory. It delivers bytes [0, avail) of data,
// positions are what a 32-bit host reports, and every call is checked
// against the stream contract: counts of 0 or more, a buffer with room for
// the whole count, origins 0 and 1, forward skips of at most 1024.
struct FuzzStream {
    PlugStream record{&FuzzStream::Read, nullptr, &FuzzStream::Seek};
    const uint8_t* data = nullptr;
    uint64_t avail = 0;
    uint64_t pos = 0;
    uint64_t reads = 0;
    uint64_t seeks = 0;

    PlugStream* stream() { return &record; }

    static int32_t PLUGAPI Read(PlugStream* s, void* buffer, int32_t count) {
        auto* self = reinterpret_cast<FuzzStream*>(s);
        self->reads++;
        FUZZ_CHECK(count >= 0, "Read of %d bytes", count);
        FUZZ_CHECK(count == 0 || buffer != nullptr, "Read of %d bytes into null", count);
        FUZZ_CHECK(writable(buffer, count), "Read of %d bytes into a smaller buffer", count);
        if (self->pos >= self->avail) return 0;
        uint64_t n = self->avail - self->pos;
        if (n > static_cast<uint64_t>(count)) n = static_cast<uint64_t>(count);
        if (n != 0) std::memcpy(buffer, self->data + self->pos, n);
        self->pos += n;
        return static_cast<int32_t>(n);
    }

    static uint32_t PLUGAPI Seek(PlugStream* s, uint32_t offset, int32_t origin) {
        auto* self = reinterpret_cast<FuzzStream*>(s);
        self->seeks++;
        FUZZ_CHECK(origin == PLUG_SEEK_SET || origin == PLUG_SEEK_CUR, "Seek with origin %d", origin);
        FUZZ_CHECK(origin == PLUG_SEEK_SET || offset <= 1024, "forward Seek of %u bytes", offset);
        self->pos = origin == PLUG_SEEK_SET ? offset : self->pos + offset;
        return static_cast<uint32_t>(self->pos);
    }
};
static_assert(offsetof(FuzzStream, record) == 0);

// The run stream decoded as one flat sequence of bytes, without rows: what
// the mask rows of a layer hold back to back. Independent of the module's
// row-by-row decoder with its cut runs, so the two can be compared.
//
// next() gives the next decoded byte, or -1 when the run stream ends before
// it (a pair or a literal byte cannot be read); what was owed is then
// dropped, as the module does when its run stream ends early.
struct RunSource {
    const uint8_t* data = nullptr;
    uint64_t avail = 0;
    uint64_t pos = 0;
    int32_t repeatLeft = 0;
    uint8_t repeatValue = 0;
    int32_t literalLeft = 0;

    int next() {
        for (;;) {
            if (repeatLeft > 0) {
                --repeatLeft;
                return repeatValue;
            }
            if (literalLeft > 0) {
                if (pos >= avail) {
                    literalLeft = 0;
                    return -1;
                }
                --literalLeft;
                return data[pos++];
            }
            if (pos >= avail) return -1;
            const uint8_t length = data[pos++];
            if (pos >= avail) return -1;
            const uint8_t value = data[pos++];
            if (length != 0) {
                repeatLeft = length;
                repeatValue = value;
            } else {
                literalLeft = value;
            }
        }
    }

    // The carried count in the module's terms: repeat bytes owed above 0,
    // literal bytes owed (negated) below 0.
    int32_t owed() const { return repeatLeft > 0 ? repeatLeft : -literalLeft; }
};

// The body that libFuzzer or the replay driver calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
