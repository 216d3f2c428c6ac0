// The platform library layer of the whole-walk target: a heap with a limit
// on the size of one block, as a host's heap has, that can also be told to
// refuse one allocation, and that counts the blocks alive. The limit keeps
// a layer that asks for a row buffer of up to 2 GiB a refusal to test (the
// module must then fail with PLUGERR_FORMAT), the same on every machine.
#pragma once

#include <cstdint>

namespace fuzzheap {

inline constexpr uint32_t kBlockLimit = 64u << 20;  // largest block the heap gives, in bytes
inline constexpr int32_t kFreeResult = 1;           // what kivHeapFree returns

struct State {
    int64_t live = 0;         // blocks given and not yet freed
    int64_t allocations = 0;  // calls of kivHeapAlloc since reset
    int64_t failAt = -1;      // the call with this index (from 0) is refused
};

State& state();
void reset(int64_t failAt);

}  // namespace fuzzheap
