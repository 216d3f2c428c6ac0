// A host stream over bytes in memory, for tests: it can end its data early,
// hold a second block of bytes far out (up to and beyond 4 GiB), and it
// counts and logs the calls the module makes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/PlugAbi.h"

struct MemoryStream {
    PlugStream record{&MemoryStream::Read, nullptr, &MemoryStream::Seek};
    std::vector<uint8_t> data;
    uint64_t pos = 0;
    uint64_t end = UINT64_MAX;    // data beyond this offset is not delivered
    uint64_t farAt = UINT64_MAX;  // where far begins; positions from here on read from it
    std::vector<uint8_t> far;
    int reads = 0;
    int seeks = 0;
    bool logging = false;
    std::vector<std::string> log;

    MemoryStream() = default;
    explicit MemoryStream(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    PlugStream* stream() { return &record; }
    void endAt(uint64_t offset) { end = offset; }
    void placeFar(uint64_t at, std::vector<uint8_t> bytes) {
        farAt = at;
        far = std::move(bytes);
    }

    // The bytes the stream delivers from offset on, as a host holding the
    // file would have them.
    std::vector<uint8_t> heldFrom(uint64_t offset) const {
        if (offset >= farAt) return {far.begin() + std::min<uint64_t>(offset - farAt, far.size()), far.end()};
        const uint64_t limit = std::min<uint64_t>({data.size(), end, farAt});
        if (offset >= limit) return {};
        return {data.begin() + offset, data.begin() + limit};
    }
    void resetCounts() {
        reads = seeks = 0;
        log.clear();
    }

    static int32_t PLUGAPI Read(PlugStream* s, void* buffer, int32_t count) {
        auto* self = reinterpret_cast<MemoryStream*>(s);
        self->reads++;
        if (self->logging)
            self->log.push_back("read " + std::to_string(self->pos) + " " + std::to_string(count));
        const bool far = self->pos >= self->farAt;
        const uint64_t origin = far ? self->farAt : 0;
        const uint64_t limit = far ? self->farAt + self->far.size()
                                   : std::min<uint64_t>({self->data.size(), self->end, self->farAt});
        if (count <= 0 || self->pos >= limit) return 0;
        uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), limit - self->pos);
        std::memcpy(buffer, (far ? self->far.data() : self->data.data()) + (self->pos - origin), n);
        self->pos += n;
        return static_cast<int32_t>(n);
    }

    static uint32_t PLUGAPI Seek(PlugStream* s, uint32_t offset, int32_t origin) {
        auto* self = reinterpret_cast<MemoryStream*>(s);
        self->seeks++;
        if (self->logging)
            self->log.push_back("seek " + std::to_string(offset) + " " + std::to_string(origin));
        self->pos = origin == PLUG_SEEK_SET ? offset : self->pos + offset;
        return static_cast<uint32_t>(self->pos);
    }
};
static_assert(offsetof(MemoryStream, record) == 0);
