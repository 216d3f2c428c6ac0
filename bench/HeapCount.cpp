/*
 * Takes the place of malloc, calloc and realloc with versions that add one to a shared counter and
 * forward to glibc. Failed requests count too, and frees are not followed, so the figure is of
 * requests made, never of blocks alive.
 */
#include "HeapCount.h"

#include <atomic>
#include <cstddef>

// glibc's own entry points, which the interposed functions forward to.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {
std::atomic<uint64_t> heapRequests{0};
}

extern "C" void* malloc(size_t size) {
    heapRequests.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    heapRequests.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size) {
    heapRequests.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

namespace heapcount {

uint64_t requests() { return heapRequests.load(std::memory_order_relaxed); }

}  // namespace heapcount
