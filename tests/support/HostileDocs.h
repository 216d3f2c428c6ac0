// Documents made to be expensive for whoever reads them: small files that
// claim huge layers or canvases, rows of no bytes, blocks shared by every
// layer, masks of long runs; with what each verb of the tool must end with.
// The host tests, the integration tests and the fuzz seeds share them.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "support/DocBuilder.h"

// Makes layers 1 .. count-1 copies of layer 0: the same blocks, the same record.
inline void shareFirstLayer(std::vector<uint8_t>& doc, int count) {
    putLE32(doc, 528, static_cast<uint32_t>(count));
    for (int i = 1; i < count; ++i) {
        std::copy_n(doc.begin() + 8, 16, doc.begin() + 8 + 16 * i);
        std::copy_n(doc.begin() + 536, 296, doc.begin() + 536 + 296 * i);
    }
}

// A run stream of repeat runs of 255 that decodes to at least `bytes`.
inline std::vector<uint8_t> longRuns(uint64_t bytes, uint8_t value) {
    std::vector<uint8_t> runs;
    for (uint64_t done = 0; done < bytes; done += 255) runs.insert(runs.end(), {255, value});
    return runs;
}

struct HostileDocument {
    std::string name;
    std::vector<uint8_t> bytes;
    // The exit status each verb of the tool must end with: 0, or 4 (damaged)
    // or 5 (a limit) with one line of error.
    int show, exportAll, flatten, preview;
    std::string says;  // in the error of the verbs that fail
    // What `qvl check` ends with: 0 (sound) or 4 (a rule broken, named in
    // its report by checkSays).
    int check = 0;
    std::string checkSays;
};

inline std::vector<HostileDocument> hostileDocuments() {
    std::vector<HostileDocument> out;
    for (bool mask : {false, true}) {
        // 0 pixels wide, 2^27 rows tall: rows of no bytes.
        TestDoc doc;
        TestLayer tall;
        tall.bitCount = mask ? 24 : 8;
        tall.height = 1 << 27;
        tall.hasMask = mask;
        doc.layers = {tall};
        out.push_back(
            {mask ? "tall-zero-wide-24-mask" : "tall-zero-wide-8", doc.build(), 0, 0, 0, 0, "", 0, ""});
        std::vector<uint8_t> shared = doc.build();
        shareFirstLayer(shared, 32);
        out.push_back(
            {mask ? "tall-zero-wide-x32-mask" : "tall-zero-wide-x32", shared, 0, 0, 0, 0, "", 0, ""});
    }
    for (int32_t rows : {1, 0}) {
        // One stored row (or none) of 2^29 pixels: the module would take a
        // buffer of 512 MiB for it before any row is read.
        TestDoc doc;
        doc.canvasWidth = 40;
        doc.canvasHeight = 30;
        TestLayer wide;
        wide.bitCount = 8;
        wide.width = 1 << 29;
        wide.height = rows;
        doc.layers = {wide};
        out.push_back({rows == 1 ? "wide-one-row" : "wide-no-rows", doc.build(), rows == 1 ? 4 : 5,
                       rows == 1 ? 4 : 5, rows == 1 ? 4 : 5, rows == 1 ? 4 : 5,
                       rows == 1 ? "need 512.0 MiB of rows" : "has no rows but claims rows of 512.0 MiB", 4,
                       rows == 1 ? "\"row-short\"" : "\"row-longer-than-file\""});
    }
    {
        // 2^31 - 1 rows of no bytes, the most a layer can claim, with a mask
        // of as many rows of no bytes.
        TestDoc doc;
        TestLayer tallest;
        tallest.height = INT32_MAX;
        tallest.hasMask = true;
        doc.layers = {tallest};
        out.push_back({"tallest-zero-wide-mask", doc.build(), 0, 0, 0, 0, "", 0, ""});
        // Bit count 0 that tall, 4096 wide.
        TestLayer none;
        none.bitCount = 0;
        none.width = 4096;
        none.height = INT32_MAX;
        doc.layers = {none};
        out.push_back({"tallest-bit-count-0", doc.build(), 0, 0, 0, 0, "", 0, ""});
    }
    for (bool mask : {false, true}) {
        // Bit count 0, one row of about a billion pixels: no stored bytes,
        // but a plane row (and a mask row) of a gigabyte; with a mask whose
        // run stream the file cannot hold.
        TestDoc doc;
        TestLayer wide;
        wide.bitCount = 0;
        wide.width = 1000000000;
        wide.height = 1;
        wide.hasMask = mask;
        if (mask) wide.runs = longRuns(uint64_t{255} * 16384, 7);
        doc.layers = {wide};
        out.push_back({mask ? "bit-count-0-wide-mask" : "bit-count-0-wide", doc.build(), 0, 0, 0, 0, "",
                       mask ? 4 : 0, mask ? "\"runs-end-early\"" : ""});
    }
    {
        // Layer 1's bitmap header lies in layer 0's rows and claims 1000
        // rows: they overlap layer 0's and run past the end of the file.
        TestDoc doc;
        doc.canvasWidth = 64;
        doc.canvasHeight = 64;
        TestLayer base;
        base.bitCount = 8;
        base.width = 64;
        base.height = 64;
        base.rows = patternRows(64, 64);
        TestLayer late = base;
        late.height = 8;
        late.rows = patternRows(64, 8, 3);
        doc.layers = {base, late};
        std::vector<uint8_t> bytes = doc.build();
        const uint32_t inside = doc.layers[0].dataOffset + 40 + 1024 + 64;
        std::copy_n(bytes.begin() + doc.layers[1].dataOffset, 40, bytes.begin() + inside);
        putLE32(bytes, inside + 8, 1000);
        putLE32(bytes, 8 + 16, inside);
        out.push_back({"overlap-past-end", bytes, 4, 4, 4, 4, "of rows from byte", 4, "\"row-short\""});
    }
    {
        // Bit count 0: rows of no bytes however wide, and a mask of long runs.
        TestDoc doc;
        TestLayer none;
        none.bitCount = 0;
        none.width = 4096;
        none.height = 4096;
        none.hasMask = true;
        none.runs = longRuns(uint64_t{4096} * 4096, 200);
        doc.layers = {none};
        std::vector<uint8_t> shared = doc.build();
        shareFirstLayer(shared, 32);
        out.push_back({"bit-count-0-x32", shared, 0, 0, 0, 0, "", 0, ""});
    }
    {
        // One honest 8-bit layer with a mask, and 31 more pointing at its blocks.
        TestDoc doc;
        doc.canvasWidth = 1024;
        doc.canvasHeight = 1024;
        TestLayer l;
        l.bitCount = 8;
        l.width = 1024;
        l.height = 1024;
        l.rows = patternRows(1024, 1024);
        l.hasMask = true;
        l.runs = longRuns(uint64_t{1024} * 1024, 128);
        doc.layers = {l};
        std::vector<uint8_t> shared = doc.build();
        shareFirstLayer(shared, 32);
        out.push_back({"shared-block-x32", shared, 0, 5, 5, 5, "more than the file's", 0, ""});
    }
    {
        // 32 layers with pixel blocks of their own and one mask block, of
        // runs of one byte, shared by all of them.
        TestDoc doc;
        doc.canvasWidth = 256;
        doc.canvasHeight = 256;
        for (int i = 0; i < 32; ++i) {
            TestLayer l;
            l.bitCount = 8;
            l.width = 256;
            l.height = 256;
            l.rows = patternRows(256, 256, i);
            if (i == 0) {
                l.hasMask = true;
                for (int k = 0; k < 256 * 256; ++k) l.runs.insert(l.runs.end(), {1, static_cast<uint8_t>(k)});
            }
            doc.layers.push_back(l);
        }
        std::vector<uint8_t> shared = doc.build();
        for (int i = 1; i < 32; ++i) putLE32(shared, 8 + 16 * i + 8, doc.layers[0].maskOffset);
        out.push_back({"shared-mask-x32", shared, 0, 5, 5, 5, "is another layer's too", 0, ""});
    }
    {
        // Canvases larger than any picture should be made at full size.
        for (uint16_t side : {uint16_t{30000}, uint16_t{65535}}) {
            TestDoc doc;
            doc.canvasWidth = side;
            doc.canvasHeight = side;
            TestLayer l;
            l.width = 64;
            l.height = 64;
            l.left = side / 3;
            l.bottomOffset = side / 4;
            l.rows = patternRows(64 * 3, 64);
            doc.layers = {l};
            out.push_back(
                {"canvas-" + std::to_string(side), doc.build(), 0, 0, 5, 0, "more than the limit", 0, ""});
        }
    }
    {
        // An honest layer whose mask is a few long runs.
        TestDoc doc;
        doc.canvasWidth = 2048;
        doc.canvasHeight = 2048;
        TestLayer l;
        l.bitCount = 8;
        l.width = 2048;
        l.height = 2048;
        l.rows = patternRows(2048, 2048);
        l.hasMask = true;
        l.runs = longRuns(uint64_t{2048} * 2048, 90);
        doc.layers = {l};
        out.push_back({"long-runs", doc.build(), 0, 0, 0, 0, "", 0, ""});
    }
    return out;
}
