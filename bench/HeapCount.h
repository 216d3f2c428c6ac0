// Counts the heap blocks the whole process asks for: malloc, calloc and
// realloc are interposed by the executable that links HeapCount.cpp, so the
// module's own allocations (its heap layer sits on malloc) are seen too.
#pragma once

#include <cstdint>

namespace heapcount {

// Heap requests since the process started.
uint64_t requests();

}  // namespace heapcount
