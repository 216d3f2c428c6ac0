/*
 * Decodes PNG files to 8-bit rows and encodes such rows back to PNG, both through libspng's
 * progressive calls. The reader's constructor opens the file, checks what the header claims
 * against the limits and the file size, and reserves memory before the decoder allocates its rows;
 * readRow() then hands out rows from top to bottom. An interlaced image is decoded whole on the
 * first readRow() and copied out row by row. The writer takes an optional setOffset(), then one
 * writeRow() per row, then complete() and commit(); its first row starts the encoder.
 */
#include "host/Png.h"

#include <spng.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "host/Error.h"

namespace qvl {
namespace {

// Owns the writer's libspng context and frees it once, which is why copying is off. ctx is null
// when libspng could not allocate it; PngWriter's constructor tests for that.
struct SpngContext {
    spng_ctx* ctx;
    explicit SpngContext(int flags) : ctx(spng_ctx_new(flags)) {}
    ~SpngContext() {
        if (ctx != nullptr) spng_ctx_free(ctx);
    }
    SpngContext(const SpngContext&) = delete;
    SpngContext& operator=(const SpngContext&) = delete;
};

[[noreturn]] void pngFail(const std::filesystem::path& path, const char* doing, int code,
                          ErrorKind kind = ErrorKind::Failure) {
    fail(path.string(), std::string(doing) + ": " + spng_strerror(code), kind);
}

// Adam7: where each of the seven passes starts and how far apart its pixels are.
constexpr uint32_t kPassX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kPassDy[7] = {8, 8, 8, 4, 4, 2, 2};

// Counts the pixels of one side that a pass covers, rounding up: with start 4 and step 8, a width
// of 5 gives (5 - 4 + 7) / 8 = 1 and a width of 4 gives 0. Testing size > start first keeps the
// unsigned subtraction from wrapping.
uint32_t passExtent(uint32_t size, uint32_t start, uint32_t step) {
    return size > start ? (size - start + step - 1) / step : 0;
}

// Bytes of one filtered scanline of `width` pixels: the filter byte and the
// packed samples.
uint64_t scanlineBytes(uint64_t width, uint64_t bitsPerPixel) { return 1 + (width * bitsPerPixel + 7) / 8; }

// The bytes the image data inflates to, for width and height up to 2^16.
uint64_t filteredImageBytes(const spng_ihdr& h, uint64_t bitsPerPixel) {
    if (h.interlace_method == 0) return h.height * scanlineBytes(h.width, bitsPerPixel);
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        const uint32_t w = passExtent(h.width, kPassX0[p], kPassDx[p]);
        const uint32_t rows = passExtent(h.height, kPassY0[p], kPassDy[p]);
        // A pass without columns has no scanlines, so not even filter bytes count. A 1x1 gray
        // image at 8 bits comes to 2 bytes, all from pass 0; passes 1, 3 and 5 have a row but no
        // column and would otherwise add 1 byte each.
        if (w != 0) total += rows * scanlineBytes(w, bitsPerPixel);
    }
    return total;
}

// Multiplied by the bit depth this gives the bits of a pixel: 4 * 16 = 64 for 16-bit RGBA, 1 * 4 =
// 4 for a 4-bit palette index.
int samplesPerPixel(uint8_t colourType) {
    switch (colourType) {
        case SPNG_COLOR_TYPE_TRUECOLOR:
            return 3;
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return 2;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            return 4;
        default:  // gray, palette index
            return 1;
    }
}

// What libspng and zlib hold while decoding besides the rows: zlib's 32 KiB
// window and inflate state, the 8 KiB read buffer, the context itself.
constexpr uint64_t kDecoderFixedBytes = uint64_t{64} << 10;

// RGBA8 pixels to the reader's channels.
void pack(const uint8_t* rgba, uint8_t* out, size_t pixels, int channels) {
    switch (channels) {
        case 1:
            // Gray arrives as equal R, G and B, so the first byte of each four is the sample.
            for (size_t i = 0; i < pixels; ++i) out[i] = rgba[4 * i];
            break;
        case 2:
            for (size_t i = 0; i < pixels; ++i) {
                out[2 * i] = rgba[4 * i];
                out[2 * i + 1] = rgba[4 * i + 3];
            }
            break;
        case 3:
            for (size_t i = 0; i < pixels; ++i) std::memcpy(out + 3 * i, rgba + 4 * i, 3);
            break;
        default:
            std::memcpy(out, rgba, 4 * pixels);
    }
}

}  // namespace

// Holds what the reader needs while decoding. The constructor of PngReader makes it first, so when
// a later check throws, the destructor here still frees the context and closes the file. The
// buffers are declared after their reservations and therefore go before them.
struct PngReader::Decoder {
    std::FILE* file = nullptr;
    spng_ctx* ctx = spng_ctx_new(0);
    Reservation memory;                // the decoder's
    Reservation imageMemory;           // interlaced: the whole image
    std::unique_ptr<uint8_t[]> rgba;   // one decoded row, 4 bytes a pixel
    std::unique_ptr<uint8_t[]> image;  // interlaced: every row, packed
    bool decoded = false;

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (ctx != nullptr) spng_ctx_free(ctx);  // before the file it reads
        if (file != nullptr) std::fclose(file);
    }
};

PngReader::PngReader(const std::filesystem::path& path, Budget& budget)
    : path_(path), d_(std::make_unique<Decoder>()) {
    const std::string what = path.string();
#if defined(_WIN32)
    d_->file = _wfopen(path.wstring().c_str(), L"rb");
#else
    d_->file = std::fopen(path.c_str(), "rb");
#endif
    if (d_->file == nullptr)
        fail(what, std::string("cannot open: ") + std::strerror(errno), ErrorKind::Input);
    // Asks the open file rather than the path, so the answers concern the very file that is read.
    struct stat st {};
    if (fstat(fileno(d_->file), &st) != 0)
        fail(what, std::string("cannot read: ") + std::strerror(errno), ErrorKind::Input);
    // On POSIX systems opening a directory for reading can succeed and only the reads fail, so it
    // is turned away here with a clear message.
    if (S_ISDIR(st.st_mode)) fail(what, "is a directory, not a PNG", ErrorKind::Input);
    // Only a regular file's size is known before it is read (not a pipe's).
    const bool sized = S_ISREG(st.st_mode);
    // An unknown size stays 0; the tests below look at sized before they use it.
    const uint64_t fileBytes = sized ? static_cast<uint64_t>(st.st_size) : 0;

    // Metadata comes from the file's bytes, inflated at most: a small file
    // keeps a small amount.
    const uint64_t metadata = sized && fileBytes < kMaxPngMetadata
                                  ? std::min(kMaxPngMetadata, fileBytes * kMaxInflateRatio)
                                  : kMaxPngMetadata;

    spng_ctx* ctx = d_->ctx;
    if (ctx == nullptr) fail(what, "out of memory");
    // A bad checksum is an error in critical and ancillary chunks alike.
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    // The same figure goes into the reservation below, so the metadata libspng may keep and the
    // memory budgeted for it agree. Change them together.
    spng_set_chunk_limits(ctx, static_cast<size_t>(metadata), static_cast<size_t>(metadata));
    if (int e = spng_set_png_file(ctx, d_->file)) pngFail(path, "cannot read PNG", e, ErrorKind::Input);
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx, &ihdr)) pngFail(path, "not a readable PNG", e, ErrorKind::Input);

    const std::string size = std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height);
    // Bounding both sides first keeps the byte counts computed below far from the end of 64 bits.
    if (ihdr.width > kMaxPngSide || ihdr.height > kMaxPngSide)
        fail(what, "is " + size + ", larger than the 65535x65535 pixels of a layer", ErrorKind::Limit);
    const uint64_t pixels = uint64_t{ihdr.width} * ihdr.height;
    if (pixels > budget.limits().pixels)
        fail(what,
             "is " + size + ", more pixels than qvl reads from one PNG (" + pixelText(pixels) +
                 "; the limit is " + pixelText(budget.limits().pixels) + ", " + budget.limits().pixelHint +
                 ")",
             ErrorKind::Limit);
    const uint64_t bitsPerPixel =
        uint64_t{ihdr.bit_depth} * static_cast<uint64_t>(samplesPerPixel(ihdr.color_type));
    const uint64_t filtered = filteredImageBytes(ihdr, bitsPerPixel);
    // Catches a small file that claims a huge image before memory is reserved for it. A plain
    // 1000x1000 image in 8-bit RGBA must inflate to 1000 * (1 + 4000) = 4001000 bytes, so the file
    // needs at least that many divided by the ratio. The UINT64_MAX test keeps the product from
    // wrapping.
    if (sized && fileBytes <= UINT64_MAX / kMaxInflateRatio && filtered > fileBytes * kMaxInflateRatio)
        fail(what,
             "claims " + size + " pixels, whose image data (" + byteText(filtered) +
                 ") cannot inflate from a file of " + byteText(fileBytes) + " (deflate expands at most " +
                 std::to_string(kMaxInflateRatio) + " to 1)",
             ErrorKind::Input);

    // Reserved before libspng reads the metadata or allocates its rows.
    const uint64_t widestScanline = scanlineBytes(ihdr.width, bitsPerPixel);
    const uint64_t rgbaRow = uint64_t{4} * ihdr.width;
    const bool interlaced = ihdr.interlace_method != 0;
    // Two scanlines because undoing PNG filters needs the previous one beside the current. One
    // RGBA row is d_->rgba; an interlaced image needs another inside libspng, where a pass's
    // pixels lie before they are spread out.
    const uint64_t memory =
        kDecoderFixedBytes + metadata + 2 * widestScanline + rgbaRow + (interlaced ? rgbaRow : 0);
    // When the budget already carries this file's name, the text does not repeat it.
    const std::string decoding = budget.name() == what ? std::string("decoding it") : "decoding " + what;
    d_->memory = budget.reserve(memory, decoding);

    spng_trns trns{};
    // This call makes libspng read the chunks before the image data, so faults in other metadata
    // surface here too. SPNG_ECHUNKAVAIL only means that there is no tRNS chunk.
    const int trnsResult = spng_get_trns(ctx, &trns);
    if (trnsResult != 0 && trnsResult != SPNG_ECHUNKAVAIL) {
        if (trnsResult == SPNG_ECHUNK_LIMITS)
            fail(what,
                 "its metadata (text, colour profile, Exif) passes the " + byteText(metadata) +
                     " that qvl reads from one PNG",
                 ErrorKind::Limit);
        pngFail(path, "not a readable PNG", trnsResult, ErrorKind::Input);
    }
    const bool gray =
        ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    // A tRNS chunk counts as alpha: a palette image has 3 channels without one and 4 with it, a
    // gray image 1 or 2.
    const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || trnsResult == 0;
    info_.width = ihdr.width;
    info_.height = ihdr.height;
    info_.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    info_.interlaced = interlaced;
    // Read with the chunks before the image data, as tRNS was.
    spng_offs offs{};
    // Unit 0 is pixels; an offset in another unit is ignored, and a missing one is no error.
    if (spng_get_offs(ctx, &offs) == 0 && offs.unit_specifier == 0) info_.offset = PngOffset{offs.x, offs.y};
    rowBytes_ = checkedSize(checkedProduct(ihdr.width, static_cast<uint64_t>(info_.channels), what), what);
    // Budgeted now, though decodeInterlaced() allocates it only at the first row: an image too
    // large for the budget fails before decoding begins.
    if (interlaced) d_->imageMemory = budget.reserve(checkedProduct(rowBytes_, ihdr.height, what), decoding);

    // With SPNG_DECODE_PROGRESSIVE this only prepares the decoder, hence the null buffer. Asking
    // for RGBA8 whatever the source leaves pack() a single input format. Running out of memory is
    // not the file's fault and so is not reported as Input.
    if (int e =
            spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
        pngFail(path, "cannot decode PNG", e, e == SPNG_EMEM ? ErrorKind::Failure : ErrorKind::Input);
    d_->rgba = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(rgbaRow, what));
}

// Defined here because the unique_ptr needs the complete Decoder type to delete it.
PngReader::~PngReader() = default;

namespace {

[[noreturn]] void rowFail(const std::filesystem::path& path, int code, uint32_t row, uint32_t height) {
    fail(path.string(),
         std::string("cannot decode PNG: ") + spng_strerror(code) + " (row " + std::to_string(row) + " of " +
             std::to_string(height) + ")",
         code == SPNG_EMEM ? ErrorKind::Failure : ErrorKind::Input);
}

}  // namespace

// Called by readRow() once, before the first row is handed out; its memory was reserved by the
// constructor.
void PngReader::decodeInterlaced() {
    // Each pass's pixels go to their places in the packed image; a pixel of
    // every row is known only after the last pass that reaches it.
    const std::string what = path_.string();
    const size_t channels = static_cast<size_t>(info_.channels);
    // Left unfilled: the seven passes together reach each pixel exactly once, so a complete decode
    // writes every byte.
    d_->image = std::make_unique_for_overwrite<uint8_t[]>(
        checkedSize(checkedProduct(rowBytes_, info_.height, what), what));
    spng_ctx* ctx = d_->ctx;
    uint8_t* rgba = d_->rgba.get();
    const size_t rgbaBytes = size_t{4} * info_.width;
    for (;;) {
        // The last scanline may end the image without SPNG_EOI from
        // spng_decode_row; the row information says so then.
        spng_row_info ri{};
        // Must come before spng_decode_row, which moves on to the next row: ri has to describe the
        // row about to be decoded.
        const int next = spng_get_row_info(ctx, &ri);
        if (next == SPNG_EOI) break;
        if (next != 0) rowFail(path_, next, 0, info_.height);
        const int e = spng_decode_row(ctx, rgba, rgbaBytes);
        if (e != 0 && e != SPNG_EOI) rowFail(path_, e, ri.row_num, info_.height);
        const int p = ri.pass;
        uint8_t* out = d_->image.get() + size_t{ri.row_num} * rowBytes_;
        // libspng has already put the pass's pixels at their final columns, and the columns
        // between hold nothing of this pass, so only the pass's own are copied. In pass 3 of an
        // RGB image 8 wide these are x = 2 and 6; pixel 6 goes from byte 24 of rgba to byte 18 of
        // the packed row.
        for (uint32_t x = kPassX0[p]; x < info_.width; x += kPassDx[p])
            pack(rgba + 4 * size_t{x}, out + channels * x, 1, info_.channels);
        if (e == SPNG_EOI) break;
    }
    // Set only after the last scanline; a failure throws before this.
    d_->decoded = true;
}

// Delivers the next row, so it can be called at most height times, with a span of exactly
// rowBytes_ bytes. rowsRead_ moves only when the row has succeeded.
void PngReader::readRow(std::span<uint8_t> row) {
    if (row.size() != rowBytes_ || rowsRead_ == info_.height)
        fail(path_.string(), "PNG row out of place", ErrorKind::Usage);
    if (info_.interlaced) {
        if (!d_->decoded) decodeInterlaced();
        std::memcpy(row.data(), d_->image.get() + size_t{rowsRead_} * rowBytes_, rowBytes_);
    } else {
        // An RGBA row is the decoder's own format: no copy.
        uint8_t* target = info_.channels == 4 ? row.data() : d_->rgba.get();
        const int e = spng_decode_row(d_->ctx, target, size_t{4} * info_.width);
        // The end of the image is accepted only together with the last row: with a height of 10,
        // when rowsRead_ is 9. Any earlier it means that rows are missing.
        if (e != 0 && !(e == SPNG_EOI && rowsRead_ + 1 == info_.height))
            rowFail(path_, e, rowsRead_, info_.height);
        if (info_.channels != 4) pack(target, row.data(), info_.width, info_.channels);
    }
    ++rowsRead_;
}

PngImage readPng(const std::filesystem::path& path, const Limits& limits) {
    Budget budget(limits, 0, path.string());
    // Declared after the budget and so destroyed before it, since the reader holds reservations
    // made from it.
    PngReader reader(path, budget);
    const PngInfo& info = reader.info();
    PngImage img;
    img.width = info.width;
    img.height = info.height;
    img.channels = info.channels;
    const uint64_t bytes = checkedProduct(reader.rowBytes(), info.height, path.string());
    Reservation pixels = budget.reserve(bytes, "its pixels");
    // Capacity only: each row is appended as it is decoded, nothing is filled first.
    img.pixels.reserve(checkedSize(bytes, path.string()));
    auto row = std::make_unique_for_overwrite<uint8_t[]>(reader.rowBytes());
    for (uint32_t y = 0; y < info.height; ++y) {
        reader.readRow({row.get(), reader.rowBytes()});
        // The capacity reserved above covers all rows, so this does not reallocate.
        img.pixels.insert(img.pixels.end(), row.get(), row.get() + reader.rowBytes());
    }
    return img;
}

struct PngWriter::Context {
    SpngContext c{SPNG_CTX_ENCODER};
};

PngWriter::PngWriter(const std::filesystem::path& path, uint32_t width, uint32_t height, int channels)
    : PngWriter(OutputFile(path), width, height, channels) {}

// path_ is copied from out before out is moved from; that rests on path_ being declared ahead of
// out_. If a check below throws, out_ is destroyed and removes its temporary file.
PngWriter::PngWriter(OutputFile out, uint32_t width, uint32_t height, int channels)
    : path_(out.path()), out_(std::move(out)), ctx_(std::make_unique<Context>()) {
    const std::filesystem::path& path = path_;
    if (channels < 1 || channels > 4) fail(path.string(), "unsupported channel count");
    if (width == 0 || height == 0) fail(path.string(), "cannot write an empty image");
    spng_ctx* ctx = ctx_->c.ctx;
    if (ctx == nullptr) fail(path.string(), "out of memory");
    static constexpr uint8_t kColourTypes[] = {SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                               SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    // Indexed by channels - 1, which the range check above keeps within 0 to 3.
    ihdr.color_type = kColourTypes[channels - 1];
    rowBytes_ = width * static_cast<uint32_t>(channels);
    height_ = height;
    if (int e = spng_set_png_file(ctx, out_.file())) pngFail(path, "cannot write PNG", e);
    if (int e = spng_set_ihdr(ctx, &ihdr)) pngFail(path, "cannot write PNG", e);
}

PngWriter::~PngWriter() = default;

// Has to come between construction and the first writeRow(), because start() sends the header
// chunks out.
void PngWriter::setOffset(PngOffset offset) {
    if (started_) fail(path_.string(), "PNG offset after the first row", ErrorKind::Usage);
    spng_offs offs{offset.x, offset.y, 0};  // unit 0: pixels
    if (int e = spng_set_offs(ctx_->c.ctx, &offs)) pngFail(path_, "cannot write PNG offset", e);
}

// Put off until the first row so that setOffset() can still add its chunk. SPNG_ENCODE_FINALIZE
// makes libspng write the closing chunk after the last row.
void PngWriter::start() {
    // The chunks set so far go out with the header; rows follow one by one.
    if (int e = spng_encode_image(ctx_->c.ctx, nullptr, 0, SPNG_FMT_PNG,
                                  SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE))
        pngFail(path_, "cannot write PNG", e);
    started_ = true;
}

void PngWriter::writeRow(std::span<const uint8_t> row) {
    if (row.size() != rowBytes_ || rowsWritten_ == height_) fail(path_.string(), "PNG row out of place");
    if (!started_) start();
    int e = spng_encode_row(ctx_->c.ctx, row.data(), row.size());
    // SPNG_EOI is how libspng reports that the last row completed the image.
    if (e != 0 && e != SPNG_EOI) pngFail(path_, "cannot write PNG", e);
    ++rowsWritten_;
}

void PngWriter::complete() {
    // The last row completes the image (SPNG_EOI); the file is then whole.
    if (rowsWritten_ != height_) fail(path_.string(), "PNG ended before its last row");
    // The context goes before the file it writes to is closed. Later calls do not reach it:
    // writeRow() refuses because the row count is full, setOffset() because started_ is set.
    ctx_.reset();
    out_.close();
}

void PngWriter::commit() { out_.commit(); }

void PngWriter::finish() {
    complete();
    commit();
}

// image.pixels must hold height * rowBytes bytes, as subspan does not check. In an RGB image 10
// wide, row 2 starts at byte 60.
void writePng(const std::filesystem::path& path, const PngImage& image) {
    PngWriter w(path, image.width, image.height, image.channels);
    const size_t rowBytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.channels);
    for (uint32_t y = 0; y < image.height; ++y)
        w.writeRow(std::span<const uint8_t>(image.pixels).subspan(y * rowBytes, rowBytes));
    w.finish();
}

}  // namespace qvl
