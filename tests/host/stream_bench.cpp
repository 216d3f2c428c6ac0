// How much a one-byte Read costs through the host's file stream, measured
// side by side in one run against the memory stream (no file at all) and
// against a read that is one system call per byte (an unbuffered FILE).
// The mask decoder reads run pairs one byte at a time, so this is what a
// masked layer costs per run. Prints ratios; not a test.
//
// Usage: qvl_host_stream_bench [FILE]   (default: a 32 MiB file it writes)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "host/read/Stream.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double nanosPerRead(size_t n, F&& readOne) {
    const auto start = Clock::now();
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += readOne();
    const double ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
    if (sum == 1) std::printf(" ");  // keeps the reads from being optimised away
    return ns;
}

double streamNanos(qvl::Stream& s, size_t n) {
    PlugStream* p = s.plugStream();
    p->seek(p, 0, PLUG_SEEK_SET);
    return nanosPerRead(n, [p] {
        uint8_t b = 0;
        p->read(p, &b, 1);
        return b;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path path =
        argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "qvl_stream_bench.bin";
    if (argc <= 1) {
        std::vector<uint8_t> data(32u << 20);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) return 1;
        std::fclose(f);
    }
    qvl::FileStream file(path);
    std::vector<uint8_t> bytes(file.size());
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) return 1;
    std::rewind(f);
    std::setvbuf(f, nullptr, _IONBF, 0);
    qvl::MemoryStream memory{std::span<const uint8_t>(bytes)};

    const size_t n = bytes.size();
    const double fileNs = streamNanos(file, n);
    const double memoryNs = streamNanos(memory, n);
    const double syscallNs = nanosPerRead(std::min<size_t>(n, 200000), [f] {
        uint8_t b = 0;
        return std::fread(&b, 1, 1, f) == 1 ? b : 0;
    });
    std::fclose(f);
    std::printf("one-byte Read, %zu reads of %s\n", n, path.c_str());
    std::printf("  FileStream / MemoryStream            %6.2fx\n", fileNs / memoryNs);
    std::printf("  unbuffered system read / FileStream  %6.1fx\n", syscallNs / fileNs);
    std::printf("  system reads by FileStream: %llu for %zu bytes\n",
                static_cast<unsigned long long>(file.systemReads()), n);
    if (argc <= 1) std::filesystem::remove(path);
    return 0;
}
