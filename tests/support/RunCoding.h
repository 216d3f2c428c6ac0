// Run coding of decoded mask bytes for the documents that tests and
// benchmarks build: the document writer's own coder (format/RunEncoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/RunEncoder.h"

// Run-length codes a mask: repeat runs for 3 or more equal bytes, literal
// runs otherwise, with runs going on across row ends.
inline std::vector<uint8_t> encodeRuns(const std::vector<uint8_t>& mask) {
    std::vector<uint8_t> out(qvl::runCodedBound(mask.size()));
    out.resize(qvl::encodeRunsInto(mask.data(), mask.size(), out.data()));
    return out;
}
