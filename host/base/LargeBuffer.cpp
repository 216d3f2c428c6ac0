/*
 * Blocks come from the system or from new[] by their size, and the deleter records which, so that
 * release always matches allocation.
 */
#include "host/base/LargeBuffer.h"

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qvl {

void LargeRelease::operator()(uint8_t* p) const {
#if defined(__linux__)
    if (mapped != 0) {
        // munmap needs the mapping's length, which is why the deleter carries it and not just a
        // flag.
        munmap(p, mapped);
        return;
    }
#endif
    delete[] p;
}

LargeBuffer allocateLarge(size_t bytes) {
#if defined(__linux__)
    if (bytes >= kLargeBytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
        return LargeBuffer(static_cast<uint8_t*>(p), LargeRelease{bytes});
    }
#endif
    return LargeBuffer(new uint8_t[bytes], LargeRelease{});
}

}  // namespace qvl
