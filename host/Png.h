// PNG reading and writing through libspng. Output goes through OutputFile:
// nothing is left behind when encoding fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "host/OutputFile.h"

namespace qvl {

// 8-bit samples, top-down rows of width * channels bytes.
// channels: 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA.
struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;
};

// Decodes any PNG to 8-bit samples: gray sources to 1 or 2 channels, colour
// and palette sources to 3 or 4; alpha (or tRNS) only when the file has it.
PngImage readPng(const std::filesystem::path& path);

// Encodes rows one at a time into an OutputFile, so a large image never
// needs to be in memory whole. finish() completes the file and commits it.
class PngWriter {
  public:
    PngWriter(const std::filesystem::path& path, uint32_t width, uint32_t height, int channels);
    // Writes into an output opened beforehand (so that a caller can prove
    // the output can be made before it reads anything).
    PngWriter(OutputFile out, uint32_t width, uint32_t height, int channels);
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    void writeRow(std::span<const uint8_t> row);  // width * channels bytes
    void finish();                                // complete() and commit()
    // After the last row: ends the PNG and closes it under its temporary
    // name; commit() then renames it into place. Lets a caller write several
    // files and put them in place only when all of them are complete.
    void complete();
    void commit();

  private:
    std::filesystem::path path_;
    OutputFile out_;
    struct Context;
    std::unique_ptr<Context> ctx_;
    uint32_t rowBytes_ = 0;
    uint32_t height_ = 0;
    uint32_t rowsWritten_ = 0;
};

void writePng(const std::filesystem::path& path, const PngImage& image);

}  // namespace qvl
