// The parts of PNG encoding that PngWriter (host/png/Png.h) runs on the host's
// worker threads: the row filters, the deflate of one band of rows, the trial
// that chooses a deflate strategy, and the bytes that frame them.
//
// A PNG's image data is one zlib stream of the filtered rows: each row is a
// filter-type byte and the row's bytes less a prediction from its
// neighbours. To deflate on every core, the rows are cut into bands, and each
// band becomes a raw deflate stream of its own, compressed with the last
// 32 KiB of the filtered rows above it as its dictionary (the window a
// single stream would have had there) and ended with a full flush, which
// leaves it on a byte boundary with no final block; the last band is
// finished instead. One after another, behind a two-byte zlib header, the
// bands are one valid deflate stream; the Adler-32 of the whole is combined
// from the bands' own (zlib's adler32_combine) and follows the last band.
// The result inflates with any PNG reader and is the size a single stream
// would be, give or take some 50 bytes per band (its own code tables, the
// flush and the chunk).
//
// zlib (Debian's zlib1g) does the deflating, Adler-32 and CRC-32; the
// filters, the filter choice and the PNG container are written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/Pixels.h"

namespace qvl {

// How hard PngWriter compresses. Every level filters each row adaptively;
// they differ in the deflate strategies tried on a sample of the image and
// how much smaller a slower one must come out to be kept:
//   Fast     zlib level 1 or run-length matching: a few times faster than
//            Default, files larger.
//   Default  zlib level 6, run-length matching (Z_RLE) where it is about as
//            small as Z_FILTERED (photographs), Z_FILTERED where it is
//            clearly smaller (flat graphics).
//   Best     zlib level 9, the smallest of three strategies.
enum class PngCompression { Fast, Default, Best };

// "fast", "default", "best"; nothing for any other name.
std::optional<PngCompression> pngCompressionNamed(std::string_view name);

namespace png {

// --- Filters -----------------------------------------------------------------

enum FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };
inline constexpr int kFilterTypes = 5;

// Writes n bytes of `cur` filtered with `type` to out. prev is the row above
// (nullptr for the image's first row, which has zeros above it); bpp is the
// bytes of one pixel (1 to 4), the distance to the byte on the left.
void applyFilter(FilterType type, const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* out);

// The filter choice's measure: the sum of the bytes' magnitudes read as
// signed (0..127 as they are, 128..255 as 256 - v).
uint64_t filterCost(const uint8_t* filtered, size_t n);

// Filters rows of one width, each with the filter whose output costs least
// (filterCost; the lower type on a tie), as libpng's and libspng's adaptive
// choice does. Holds one scratch row per filter.
class RowFilter {
  public:
    RowFilter(size_t rowBytes, int bpp);
    // Writes 1 + rowBytes bytes to out: the filter type, then the row.
    void filter(const uint8_t* cur, const uint8_t* prev, uint8_t* out);

  private:
    size_t n_;
    int bpp_;
    std::unique_ptr<uint8_t[]> scratch_;  // kFilterTypes rows
};

// --- Rows and bands ----------------------------------------------------------

// The image as the encoder sees it. Rows are handed in with inputChannels
// bytes a pixel; the PNG has `channels`. They are the same, or the rows are
// a picture's pixels (host/base/Pixels.h): RGBA (inputChannels 4), of which the PNG
// takes red (gray), red and alpha (gray + alpha) or red, green and blue; or
// gray + alpha (2) or gray (1), which any PNG takes, the gray spread over
// red, green and blue and a missing alpha opaque.
struct Layout {
    uint32_t width = 0, height = 0;
    int channels = 0, inputChannels = 0;
    size_t rowBytes = 0;       // a PNG row: width * channels
    size_t inputRowBytes = 0;  // a row as handed in: width * inputChannels
    // What a row counts for in the strategy trial's measures (how many rows
    // wait for it, how many make a sample): its bytes as handed in, but a
    // picture's pixels count as RGBA whatever their channels, so that a gray
    // picture handed over as gray + alpha is sampled, and written, as the
    // same picture handed over as RGBA.
    size_t trialRowBytes = 0;
    std::string name;  // the output, for messages

    // pixels: the rows are a picture's pixels (PngWriteOptions::rowChannels).
    Layout(uint32_t width, uint32_t height, int channels, int inputChannels, bool pixels, std::string name);
    size_t filteredRowBytes() const { return rowBytes + 1; }
    // The rows above a band that encoding it reads: those whose filtered
    // bytes make its dictionary, and the row above the first of them.
    uint32_t contextRows() const;
};

// Where a band's rows come from. inputRow(y) is row y as handed in
// (inputRowBytes bytes): a pointer into memory the source holds, or
// `scratch` (inputRowBytes bytes) filled. Called from a worker thread.
class RowSource {
  public:
    virtual ~RowSource() = default;
    virtual const uint8_t* inputRow(uint32_t y, uint8_t* scratch) const = 0;
};

// A deflate configuration (zlib's level and strategy).
struct Deflate {
    int level = 6;
    int strategy = 0;
    bool operator==(const Deflate&) const = default;
};

// One band's raw deflate stream and what joining it needs.
struct EncodedBand {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    uint32_t adler = 1;          // Adler-32 of its filtered rows
    uint64_t filteredBytes = 0;  // how many those are
    uint32_t crc = 0;            // CRC-32 of bytes[0, size)
};

// Filters and deflates rows [first, end) of the image, reading the rows
// above it that contextRows() names from the same source. The stream ends
// with a full flush, or is finished when `last`.
EncodedBand encodeBand(const Layout& layout, const RowSource& rows, uint32_t first, uint32_t end,
                       Deflate deflate, bool last);

// What deflating rows [first, end) alone comes to, for the strategy trial
// (nothing is kept). The row above `first` is read when first > available.
uint64_t trialSize(const Layout& layout, const RowSource& rows, uint32_t available, uint32_t first,
                   uint32_t end, Deflate deflate);

// The memory one band's encoding holds besides its rows and its output:
// zlib's state and the filter's rows.
uint64_t bandWorkBytes(const Layout& layout);
// At most what a band of `filteredBytes` deflates to.
uint64_t bandOutputBound(uint64_t filteredBytes);

// --- The strategy trial ------------------------------------------------------

// The configurations a compression level tries, fastest first, and how much
// smaller (a fraction) a slower one must come out on the sample to be kept
// rather than a faster one.
struct Candidates {
    std::vector<Deflate> tries;
    double margin = 0;
};
Candidates candidatesFor(PngCompression compression);
// The fastest of the candidates whose sample size is within the margin of
// the smallest.
Deflate chooseDeflate(const Candidates& candidates, const std::vector<uint64_t>& sizes);

// --- Framing -----------------------------------------------------------------

// The two bytes in front of the deflate stream: deflate with a 32 KiB window
// and the level's speed class (FLEVEL).
std::vector<uint8_t> zlibHeader(int level);
// The PNG signature and IHDR of an 8-bit image (gray, gray + alpha, RGB or
// RGBA for 1 to 4 channels, not interlaced).
std::vector<uint8_t> pngHead(uint32_t width, uint32_t height, int channels);
// A chunk's length and type, ahead of its data.
void appendChunkHead(std::vector<uint8_t>& out, uint32_t length, const char type[4]);
// A whole chunk of small data: length, type, data, CRC-32 of type and data.
std::vector<uint8_t> smallChunk(const char type[4], const std::vector<uint8_t>& data);
// The 4-byte big-endian value.
void appendBig32(std::vector<uint8_t>& out, uint32_t v);
// The IEND chunk.
std::vector<uint8_t> pngEnd();

}  // namespace png
}  // namespace qvl
