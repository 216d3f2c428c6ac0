// Writes the benchmarks' six-layer document of SIDE x SIDE pixels to OUT, a
// row at a time, for benchmarks that run outside the C++ harness (the
// viewer page's): qvl_big_document SIDE OUT.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "BigDocument.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qvl_big_document SIDE OUT\n");
        return 2;
    }
    const long side = std::strtol(argv[1], nullptr, 10);
    if (side < 16 || side > 30000) {
        std::fprintf(stderr, "qvl_big_document: SIDE must be 16 to 30000\n");
        return 2;
    }
    try {
        const uint64_t bytes = bench::writeBigDocument(bench::sixLayers(uint32_t(side)), argv[2]);
        std::printf("%s: %llu bytes\n", argv[2], static_cast<unsigned long long>(bytes));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qvl_big_document: %s\n", e.what());
        return 1;
    }
    return 0;
}
