// Memory for a canvas, a kept layer or a layer's decoded planes. On Linux,
// blocks of kLargeBytes and more come straight from the system, in pages of
// 2 MiB where it allows them: the first touch of a few hundred mebibytes
// then costs a few hundred page faults instead of a hundred thousand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qvl {

struct LargeRelease {
    size_t mapped = 0;  // 0: from new[]
    void operator()(uint8_t* p) const;
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeRelease>;
constexpr size_t kLargeBytes = 32 << 20;

// `bytes` of memory, not cleared.
LargeBuffer allocateLarge(size_t bytes);

}  // namespace qvl
