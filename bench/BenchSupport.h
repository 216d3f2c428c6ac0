// What the benchmarks and the counting test share: a lean host stream over
// bytes in memory that counts the module's calls, the documents they read,
// the run coding of masks, the same pixels coded for the peer (a 24-bit BMP
// and 8-bit run-length TGA images), the in-memory replay of a run stream
// (the machine's limit of mask decoding) and the decoding of runs through
// the stream with nothing but what the stream contract demands (its limit).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "format/Rules.h"
#include "plugin/PlugAbi.h"
#include "support/DocBuilder.h"
#include "support/ModuleLoader.h"
#include "support/RunCoding.h"

namespace bench {

using Bytes = std::vector<uint8_t>;

// A host stream as lean as a host's memory stream can be: one bounds check
// and one copy per Read. It counts Read and Seek calls, and separately the
// Reads that start inside one region (a layer's stored pixel rows) with
// their byte total, so pixel rows can be told from mask runs.
struct CountingStream {
    PlugStream record{&CountingStream::Read, nullptr, &CountingStream::Seek};
    const uint8_t* data = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0;
    uint64_t reads = 0;
    uint64_t seeks = 0;
    uint64_t regionBegin = 0;
    uint64_t regionEnd = 0;
    uint64_t regionReads = 0;
    uint64_t regionBytes = 0;

    CountingStream(const uint8_t* bytes, uint64_t byteCount) : data(bytes), size(byteCount) {}
    explicit CountingStream(const Bytes& bytes) : CountingStream(bytes.data(), bytes.size()) {}
    CountingStream(const CountingStream&) = delete;
    CountingStream& operator=(const CountingStream&) = delete;

    PlugStream* stream() { return &record; }
    void watch(uint64_t begin, uint64_t end) {
        regionBegin = begin;
        regionEnd = end;
    }

    static int32_t PLUGAPI Read(PlugStream* s, void* buffer, int32_t count) {
        auto* self = reinterpret_cast<CountingStream*>(s);
        self->reads++;
        if (self->pos - self->regionBegin < self->regionEnd - self->regionBegin) {
            self->regionReads++;
            if (count > 0) self->regionBytes += static_cast<uint64_t>(count);
        }
        if (count <= 0 || self->pos >= self->size) return 0;
        uint64_t n = static_cast<uint64_t>(count);
        if (n > self->size - self->pos) n = self->size - self->pos;
        // The mask decoder's one-byte Reads of length and value bytes are
        // the most frequent; they are not worth a call of memcpy.
        if (n == 1) {
            *static_cast<uint8_t*>(buffer) = self->data[self->pos];
        } else {
            std::memcpy(buffer, self->data + self->pos, n);
        }
        self->pos += n;
        return static_cast<int32_t>(n);
    }

    static uint32_t PLUGAPI Seek(PlugStream* s, uint32_t offset, int32_t origin) {
        auto* self = reinterpret_cast<CountingStream*>(s);
        self->seeks++;
        self->pos = origin == PLUG_SEEK_SET ? offset : self->pos + offset;
        return static_cast<uint32_t>(self->pos);
    }
};
static_assert(offsetof(CountingStream, record) == 0);

// Stored pixel rows that look like a photograph's: smooth gradients with
// some noise, so no coder gets runs for free.
inline Bytes photoRows(int32_t rowBytes, int32_t height, uint32_t seed) {
    Bytes v(static_cast<size_t>(rowBytes) * height);
    uint32_t noise = seed * 2654435761u + 1;
    size_t at = 0;
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t k = 0; k < rowBytes; ++k) {
            noise = noise * 1664525u + 1013904223u;
            v[at++] = static_cast<uint8_t>((k / 3 + r) / 4 + (k % 3) * 60 + (noise >> 29));
        }
    }
    return v;
}

// A typical mask: an opaque disc on a clear ground with a soft edge some
// 12 pixels wide, as a selection with feathering gives. Most of every row is
// long repeat runs; the edge crossings are literal stretches.
inline Bytes discMask(int32_t width, int32_t height, int32_t shift) {
    const auto stride = static_cast<int32_t>(qvl::maskRowBytes(width));
    Bytes m(static_cast<size_t>(stride) * height, 0);
    const int64_t cx = width / 2 + shift, cy = height / 2 - shift,
                  radius = (width < height ? width : height) * 2 / 5;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < stride; ++x) {
            const int64_t dx = x - cx, dy = y - cy;
            const int64_t d2 = dx * dx + dy * dy;
            const int64_t inner = (radius - 6) * (radius - 6), outer = (radius + 6) * (radius + 6);
            uint8_t value = 0;
            if (d2 <= inner) {
                value = 255;
            } else if (d2 < outer) {
                value = static_cast<uint8_t>(255 * (outer - d2) / (outer - inner));
            }
            m[static_cast<size_t>(y) * stride + x] = value;
        }
    }
    return m;
}

// The worst case for the decoder: every run is one byte long.
inline Bytes oneByteRuns(const Bytes& mask) {
    Bytes out;
    out.reserve(mask.size() * 2);
    for (uint8_t v : mask) {
        out.push_back(1);
        out.push_back(v);
    }
    return out;
}

// Mask bytes for the worst case: no two neighbours alike.
inline Bytes restlessMask(int32_t width, int32_t height) {
    Bytes m(static_cast<size_t>(qvl::maskRowBytes(width)) * height);
    for (size_t k = 0; k < m.size(); ++k) m[k] = static_cast<uint8_t>(k * 37 + (k >> 12));
    return m;
}

// The fill and copy of the baselines: the C library's own functions, called.
// Through these pointers the compiler cannot expand a memset or memcpy it
// knows to be short into a string instruction, which is slower than the
// library's vector code at the lengths of runs.
inline void* (*volatile fillBytes)(void*, int, size_t) = &std::memset;
inline void* (*volatile copyBytes)(void*, const void*, size_t) = &std::memcpy;

// Runs decoded into rows with nothing but a fill per repeat run and a copy
// per literal run, cut at row ends as the module cuts them; what a cut run
// still owes is carried to the next row. Where the bytes come from is the
// source's: take(into, n) gives the next n bytes of the run stream and says
// whether they were there.
template <class Source>
struct RunCutter {
    Source source;
    int32_t pendingCount = 0;  // >0 repeat bytes owed, <0 literal bytes owed
    uint8_t pendingValue = 0;

    explicit RunCutter(Source s) : source(s) {}

    // Decodes one row; false when the runs ran short.
    bool row(uint8_t* out, int32_t width) {
        int32_t done = 0;
        if (pendingCount > 0) {
            const int32_t now = pendingCount < width ? pendingCount : width;
            fillBytes(out, pendingValue, static_cast<size_t>(now));
            pendingCount -= now;
            done = now;
        } else if (pendingCount < 0) {
            const int32_t now = -pendingCount < width ? -pendingCount : width;
            if (!source.take(out, now)) return false;
            pendingCount += now;
            done = now;
        }
        while (done < width) {
            uint8_t length, value;
            if (!source.take(&length, 1) || !source.take(&value, 1)) return false;
            const int32_t run = length != 0 ? length : value;
            const int32_t now = run < width - done ? run : width - done;
            if (length != 0) {
                fillBytes(out + done, value, static_cast<size_t>(now));
                if (now < run) {
                    pendingValue = value;
                    pendingCount = run - now;
                }
            } else {
                if (!source.take(out + done, now)) return false;
                if (now < run) pendingCount = -(run - now);
            }
            done += now;
        }
        return true;
    }
};

// The run stream in memory: the limit of mask decoding, one memset per
// repeat run (or part of one within a row) and one memcpy per literal run.
struct RunsInMemory {
    const uint8_t* next;

    bool take(uint8_t* into, int32_t n) {
        if (n == 1) {
            *into = *next;
        } else {
            copyBytes(into, next, static_cast<size_t>(n));
        }
        next += n;
        return true;
    }
};
using RunReplay = RunCutter<RunsInMemory>;

// The run stream through the host's stream: the contract limit of mask
// decoding, what any decoder must do and nothing more. Each pair is its two
// one-byte Reads, a literal run one Read straight into the row. Positions
// are the caller's: it seeks to where the runs go on, as a decoder must at
// each call.
struct RunsThroughStream {
    PlugStream* stream;

    bool take(uint8_t* into, int32_t n) { return stream->read(stream, into, n) == n; }
};
using ContractRuns = RunCutter<RunsThroughStream>;

inline void putLE16(Bytes& v, uint16_t x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}
inline void putLE32(Bytes& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xFF);
}

// The same stored rows as a 24-bit BMP file. The rows are stored top row
// first (negative height), so the peer does not have to turn them over.
inline Bytes bmpOf(const Bytes& rows, int32_t width, int32_t height) {
    Bytes out;
    const uint32_t pixelBytes = static_cast<uint32_t>(rows.size());
    out.push_back('B');
    out.push_back('M');
    putLE32(out, 14 + 40 + pixelBytes);
    putLE32(out, 0);
    putLE32(out, 14 + 40);
    putLE32(out, 40);
    putLE32(out, static_cast<uint32_t>(width));
    putLE32(out, static_cast<uint32_t>(-height));
    putLE16(out, 1);
    putLE16(out, 24);
    putLE32(out, 0);  // no compression
    putLE32(out, pixelBytes);
    putLE32(out, 2835);
    putLE32(out, 2835);
    putLE32(out, 0);
    putLE32(out, 0);
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

// One-channel pixels as a run-length TGA (image type 11), top row first:
// repeat packets for 2 or more equal pixels, raw packets otherwise, at most
// 128 pixels each and never across a row end.
inline Bytes tgaRleOf(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
    Bytes out;
    const uint8_t head[12] = {0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), head, head + 12);
    putLE16(out, static_cast<uint16_t>(width));
    putLE16(out, static_cast<uint16_t>(height));
    out.push_back(8);
    out.push_back(0x20);  // top-left origin
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
        int32_t x = 0;
        while (x < width) {
            int32_t run = 1;
            while (x + run < width && run < 128 && row[x + run] == row[x]) ++run;
            if (run >= 2) {
                out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
                out.push_back(row[x]);
                x += run;
                continue;
            }
            const int32_t start = x;
            while (x < width && x - start < 128 && !(x + 1 < width && row[x + 1] == row[x])) ++x;
            out.push_back(static_cast<uint8_t>(x - start - 1));
            out.insert(out.end(), row + start, row + x);
        }
    }
    return out;
}

// An open reader over a document, driven through the table as a host does.
struct Host {
    CountingStream stream;
    PlugStruct* reader = nullptr;
    PlugStructHead* ops = nullptr;
    ImageInfo image{};
    LayerInfo layer{};

    Host(const LoadedModule& module, const Bytes& doc) : Host(module, doc.data(), doc.size()) {}
    Host(const LoadedModule& module, const uint8_t* doc, uint64_t docBytes) : stream(doc, docBytes) {
        reader = module.getPlugStruct(stream.stream(), 0, 0);
        if (reader == nullptr) return;
        ops = reinterpret_cast<PlugStructHead*>(reader);
        image.size = sizeof image;
        if (ops->getImageInfo(reader, &image) != 1) close();
    }
    ~Host() { close(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void close() {
        if (reader != nullptr) ops->destroy(reader);
        reader = nullptr;
    }
    bool ok() const { return reader != nullptr; }
    bool beginLayer() {
        layer.size = sizeof layer;
        return ops->beginLayer(reader, &layer) == 1;
    }
    int32_t readRows(int32_t rows, uint8_t** planes, int32_t stride) {
        return ops->readRows(reader, rows, planes, stride);
    }
};

// Host-owned planes for a whole layer, touched once so that no page is
// first faulted in during a measurement.
struct HostPlanes {
    int32_t stride = 0;
    std::vector<Bytes> data;

    HostPlanes(int32_t planeCount, int32_t planeRowBytes, int32_t rows)
        : stride(planeRowBytes), data(planeCount, Bytes(static_cast<size_t>(planeRowBytes) * rows, 0x5A)) {}
    // Pointers to row `row` of every plane.
    std::vector<uint8_t*> at(int32_t row) {
        std::vector<uint8_t*> v;
        for (auto& p : data) v.push_back(p.data() + static_cast<size_t>(row) * stride);
        return v;
    }
};

}  // namespace bench
