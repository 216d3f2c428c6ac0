// PNG reading through libspng, and writing on every core (PngWriter, with
// zlib; host/png/PngEncoder.h). Output goes through OutputFile: nothing is left
// behind when encoding fails.
//
// Reading takes a PNG a row at a time and checks what its header claims
// before anything sized by the image is allocated: a file of a few bytes can
// claim 65535 x 65535 pixels. In that order:
//
//  - its width and height are each at most kMaxPngSide, as a layer's are;
//  - its pixel count is within the budget's pixel limit;
//  - its image data can inflate from the file's bytes at all: deflate's
//    densest code is a 258-byte match in two bits (a one-bit length code and
//    a one-bit distance code), so n compressed bytes never inflate to more
//    than 1032 n (kMaxInflateRatio). The filtered rows that the header
//    implies, a filter byte and the packed samples per row (per pass when
//    interlaced), must fit in 1032 times the file's size;
//  - the decoder's memory is reserved against the budget's memory limit:
//    libspng's two scanlines, its row for interlaced images, zlib's window,
//    the metadata it keeps (kMaxPngMetadata at most) and the reader's own
//    row; for an interlaced PNG also the whole image, since Adam7's last pass
//    comes after the first row is complete.
//
// Every chunk's CRC is checked, the last IDAT's and those after the image
// included: once the last row is decoded the reader reads on to IEND.
//
// Refusals by a limit are ErrorKind::Limit; a file that cannot be opened,
// is not a PNG or is damaged is ErrorKind::Input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/base/Budget.h"
#include "host/output/OutputFile.h"
#include "host/png/PngEncoder.h"

namespace qvl {

inline constexpr uint32_t kMaxPngSide = 65535;      // no layer is wider or higher
inline constexpr uint64_t kMaxInflateRatio = 1032;  // deflate's most output per input byte
// Text, colour profile, Exif and the like that libspng keeps while reading:
// more than ordinary files carry, little against the memory limit.
inline constexpr uint64_t kMaxPngMetadata = uint64_t{4} << 20;

// 8-bit samples, top-down rows of width * channels bytes.
// channels: 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA.
struct PngImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;
    std::vector<uint8_t> pixels;
};

// A PNG's oFFs chunk in pixels: the position of its top-left corner, y
// downward, as a layer's position on its canvas.
struct PngOffset {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PngOffset&) const = default;
};

// What a PNG's header gives a reader: its size and the channels it decodes
// to. Gray sources decode to 1 or 2 channels, colour and palette sources to
// 3 or 4; alpha (or tRNS) only when the file has it.
struct PngInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    int channels = 0;
    bool interlaced = false;
    // Where the image's top-left corner lies on a larger canvas, in pixels,
    // when its oFFs chunk says so (an oFFs in micrometres gives none).
    std::optional<PngOffset> offset;
};

// Decodes a PNG to 8-bit samples a row at a time, top row first, into memory
// the caller provides. Throws qvl::Error naming the file.
class PngReader {
  public:
    // Opens the file and reads and checks its header (see above). Memory is
    // reserved against `budget`, which must outlive the reader.
    PngReader(const std::filesystem::path& path, Budget& budget);
    ~PngReader();
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    const PngInfo& info() const { return info_; }
    size_t rowBytes() const { return rowBytes_; }  // width * channels
    uint32_t rowsRead() const { return rowsRead_; }
    // The next row: rowBytes() bytes.
    void readRow(std::span<uint8_t> row);

  private:
    struct Decoder;
    void decodeInterlaced();
    void readToEnd();  // after the last row: the chunks up to IEND, each CRC checked

    std::filesystem::path path_;
    std::unique_ptr<Decoder> d_;
    PngInfo info_;
    size_t rowBytes_ = 0;
    uint32_t rowsRead_ = 0;
};

// A whole PNG through PngReader, its pixels reserved against `limits`'
// memory limit before they are allocated.
PngImage readPng(const std::filesystem::path& path, const Limits& limits = Limits{});

// How PngWriter writes a PNG.
struct PngWriteOptions {
    PngCompression compression = PngCompression::Default;
    // How rows are handed in: 0, in the PNG's own channels; or as a
    // picture's pixels whatever the PNG's channels, 4 (RGBA: an RGB PNG
    // takes red, green and blue of each pixel, a gray one red, gray + alpha
    // red and alpha), or for a gray picture 2 (gray + alpha) or 1 (gray),
    // which any PNG takes (the gray as red, green and blue, a missing alpha
    // opaque). A picture's pixels are sampled for the deflate strategy as
    // RGBA rows would be, whatever their channels: the same picture gives
    // the same file, handed over in 4, 2 or 1 channels.
    int rowChannels = 0;
    // When given, the memory of the bands in flight is reserved against it.
    // It must outlive the writer.
    Budget* budget = nullptr;
};

// Fills row y of the image as the writer takes rows in (see PngWriteOptions).
// Called on the pool's worker threads, several rows at once, and possibly
// more than once for a row.
using PngRowFill = std::function<void(uint32_t y, std::span<uint8_t> row)>;

// Encodes an 8-bit PNG into an OutputFile on the pool's threads
// (host/base/Threads.h), so a large image never needs to be in memory whole and
// every core deflates. Rows are cut into bands of 512 KiB to 2 MiB, each
// filtered and deflated by a worker as a stream of its own and joined into
// the PNG's one zlib stream (host/png/PngEncoder.h); the bands go to the file in
// order as they are done. About 2 x threadCount() x 512 KiB of bands are in
// flight: memory stays at a few MiB a thread whatever the image's size.
//
// Rows are handed over in order, top row first, a row at a time (writeRow,
// which copies it), many at once from memory the caller holds (writeRows,
// read in place, or writeEachRow, read in place into writeRow's file), or
// made on the workers (writeRows with a PngRowFill); they may follow each
// other. The deflate strategy, and the size of the
// bands, are chosen on samples of the first rows handed over: of all the
// rows of a first writeRows, or of the first 4 MiB of rows by writeRow,
// which wait for the choice. The file depends on the rows and on how they
// were handed over, never on the number of threads.
//
// Waits for the pool's workers, so it must not be used from a task on them.
// finish() completes the file and commits it.
class PngWriter {
  public:
    PngWriter(const std::filesystem::path& path, uint32_t width, uint32_t height, int channels,
              PngWriteOptions options = {});
    // Writes into an output opened beforehand (so that a caller can prove
    // the output can be made before it reads anything).
    PngWriter(OutputFile out, uint32_t width, uint32_t height, int channels, PngWriteOptions options = {});
    ~PngWriter();
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    // Writes an oFFs chunk: the image's position on a larger canvas, in
    // pixels. Before the first row.
    void setOffset(PngOffset offset);

    // Bytes of one row as handed in: width * channels, or width *
    // rowChannels.
    size_t inputRowBytes() const { return inputRowBytes_; }
    uint32_t rowsWritten() const { return rowsWritten_; }

    // The next row, copied.
    void writeRow(std::span<const uint8_t> row);
    // The next `count` rows, `stride` bytes apart in memory the caller holds
    // (`rows` reaches at least to the end of the last), read in place by the
    // workers; returns when they are encoded, and the memory may go.
    void writeRows(std::span<const uint8_t> rows, uint32_t count, size_t stride);
    void writeRows(std::span<const uint8_t> rows);  // whole rows, one after another
    // The next `count` rows, `stride` bytes apart in memory the caller holds
    // (as writeRows), making the file that writeRow of each row in turn
    // makes: the same bands, the strategy chosen and checked at the same
    // rows. But the rows are read in place, and the samples of every check
    // are deflated ahead, beside the bands before it, where writeRow stops
    // to sample each as it comes: for rows that are all in memory before
    // any is written (a canvas composited bottom-up). Returns when they are
    // encoded, but for those of a band the rows after them will fill, which
    // are copied. `written`, when given, is told on this thread how many
    // rows of the image are in the file as bands go there.
    void writeEachRow(std::span<const uint8_t> rows, uint32_t count, size_t stride,
                      const std::function<void(uint32_t rows)>& written = {});
    // The next `count` rows, each made by fill on a worker; returns when
    // they are encoded.
    void writeRows(uint32_t count, const PngRowFill& fill);

    void finish();  // complete() and commit()
    // After the last row: ends the PNG and closes it under its temporary
    // name; commit() then renames it into place. Lets a caller write several
    // files and put them in place only when all of them are complete.
    void complete();
    void commit();

  private:
    struct Context;
    struct Rows;
    void handRows(uint32_t count, Rows from);

    std::filesystem::path path_;
    OutputFile out_;
    std::unique_ptr<Context> ctx_;
    uint32_t height_ = 0;
    size_t inputRowBytes_ = 0;
    uint32_t rowsWritten_ = 0;
};

void writePng(const std::filesystem::path& path, const PngImage& image);

}  // namespace qvl
