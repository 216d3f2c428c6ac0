// The platform library layer for unit tests: the module's heap calls are
// counted, every live block is known, and an allocation can be made to fail.
#pragma once

#include <cstdint>
#include <vector>

namespace testheap {

struct State {
    int64_t live = 0;                  // blocks allocated and not yet freed
    int64_t allocations = 0;           // blocks allocated since reset()
    int64_t failAt = -1;               // the allocation with this index (0-based, since reset) fails
    uint32_t blockLimit = UINT32_MAX;  // blocks larger than this fail, as on a heap with a limit
    std::vector<uint32_t> sizes;       // sizes asked of the heap, in order
};

State& state();
void reset();

}  // namespace testheap
