// Run coding of decoded mask bytes, as a document writer codes a mask, for
// the documents that tests and benchmarks build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Run-length codes a mask: repeat runs for 3 or more equal bytes, literal
// runs otherwise, with runs going on across row ends.
inline std::vector<uint8_t> encodeRuns(const std::vector<uint8_t>& mask) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < mask.size()) {
        size_t run = 1;
        while (i + run < mask.size() && run < 255 && mask[i + run] == mask[i]) ++run;
        if (run >= 3) {
            out.push_back(uint8_t(run));
            out.push_back(mask[i]);
            i += run;
            continue;
        }
        size_t start = i, n = 0;
        while (i < mask.size() && n < 255) {
            size_t same = 1;
            while (i + same < mask.size() && same < 3 && mask[i + same] == mask[i]) ++same;
            if (same >= 3) break;
            ++i;
            ++n;
        }
        out.push_back(0);
        out.push_back(uint8_t(n));
        out.insert(out.end(), mask.begin() + start, mask.begin() + start + n);
    }
    return out;
}
