// Opens a reader over a document in memory through the module's export and
// calls its operations through the table, as a host does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/PlugMemory.h"
#include "plugin/PlugStruct.h"
#include "support/DocBuilder.h"
#include "support/MemoryStream.h"
#include "support/TestHeap.h"

struct Reader {
    std::unique_ptr<MemoryStream> stream;
    PlugStruct* reader = nullptr;

    explicit Reader(std::vector<uint8_t> bytes) : stream(std::make_unique<MemoryStream>(std::move(bytes))) {
        reader = GetPlugStruct(stream->stream(), 0, 0);
    }
    ~Reader() {
        if (reader != nullptr) ops().destroy(reader);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    PlugStructHead& ops() { return reader->head; }
    qvl::ReaderState& state() { return reader->state; }

    int32_t imageInfo(ImageInfo* out = nullptr) {
        ImageInfo local{};
        local.size = sizeof(ImageInfo);
        return ops().getImageInfo(reader, out != nullptr ? out : &local);
    }
    int32_t beginLayer(LayerInfo* out = nullptr) {
        LayerInfo local{};
        local.size = sizeof(LayerInfo);
        return ops().beginLayer(reader, out != nullptr ? out : &local);
    }
    int32_t nextLayer() { return ops().nextLayer(reader); }
    int32_t errorCode() { return ops().getErrorCode(reader); }
};

// Planes sized for rowCount rows of a layer, with a row distance of
// planeRowBytes, pre-filled with a marker byte so untouched bytes show.
struct Planes {
    int32_t stride;
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t*> ptrs;

    Planes(const LayerInfo& info, int32_t rows, uint8_t fill = 0xCD)
        : stride(info.planeRowBytes),
          data(info.planeCount,
               std::vector<uint8_t>(size_t(info.planeRowBytes) * (rows > 0 ? rows : 0), fill)) {
        for (auto& p : data) ptrs.push_back(p.data());
    }
    // Pointers advanced by rows already read, for a continuing call.
    std::vector<uint8_t*> at(int32_t row) {
        std::vector<uint8_t*> v;
        for (auto& p : data) v.push_back(p.data() + size_t(row) * stride);
        return v;
    }
    std::vector<uint8_t> row(int plane, int32_t r, int32_t bytes) const {
        auto begin = data[plane].begin() + size_t(r) * stride;
        return {begin, begin + bytes};
    }
};
