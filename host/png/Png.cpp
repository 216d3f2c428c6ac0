#include "host/png/Png.h"

#include <spng.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

#include "host/base/Error.h"
#include "host/base/Threads.h"

namespace qvl {
namespace {

[[noreturn]] void pngFail(const std::filesystem::path& path, const char* doing, int code,
                          ErrorKind kind = ErrorKind::Failure) {
    fail(path.string(), std::string(doing) + ": " + spng_strerror(code), kind);
}

// Adam7: where each of the seven passes starts and how far apart its pixels are.
constexpr uint32_t kPassX0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassY0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint32_t kPassDx[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint32_t kPassDy[7] = {8, 8, 8, 4, 4, 2, 2};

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
        if (w != 0) total += rows * scanlineBytes(w, bitsPerPixel);
    }
    return total;
}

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

}  // namespace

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
    struct stat st {};
    if (fstat(fileno(d_->file), &st) != 0)
        fail(what, std::string("cannot read: ") + std::strerror(errno), ErrorKind::Input);
    if (S_ISDIR(st.st_mode)) fail(what, "is a directory, not a PNG", ErrorKind::Input);
    // Only a regular file's size is known before it is read (not a pipe's).
    const bool sized = S_ISREG(st.st_mode);
    const uint64_t fileSize = sized ? static_cast<uint64_t>(st.st_size) : 0;

    // Metadata comes from the file's bytes, inflated at most: a small file
    // keeps a small amount.
    const uint64_t metadata = sized && fileSize < kMaxPngMetadata
                                  ? std::min(kMaxPngMetadata, fileSize * kMaxInflateRatio)
                                  : kMaxPngMetadata;

    spng_ctx* ctx = d_->ctx;
    if (ctx == nullptr) fail(what, "out of memory");
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_chunk_limits(ctx, static_cast<size_t>(metadata), static_cast<size_t>(metadata));
    if (int e = spng_set_png_file(ctx, d_->file)) pngFail(path, "cannot read PNG", e, ErrorKind::Input);
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx, &ihdr)) pngFail(path, "not a readable PNG", e, ErrorKind::Input);

    const std::string size = std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height);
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
    if (sized && fileSize <= UINT64_MAX / kMaxInflateRatio && filtered > fileSize * kMaxInflateRatio)
        fail(what,
             "claims " + size + " pixels, whose image data (" + byteText(filtered) +
                 ") cannot inflate from a file of " + byteText(fileSize) + " (deflate expands at most " +
                 std::to_string(kMaxInflateRatio) + " to 1)",
             ErrorKind::Input);

    // Reserved before libspng reads the metadata or allocates its rows.
    const uint64_t widestScanline = scanlineBytes(ihdr.width, bitsPerPixel);
    const uint64_t rgbaRow = uint64_t{4} * ihdr.width;
    const bool interlaced = ihdr.interlace_method != 0;
    const uint64_t memory =
        kDecoderFixedBytes + metadata + 2 * widestScanline + rgbaRow + (interlaced ? rgbaRow : 0);
    const std::string decoding = budget.name() == what ? std::string("decoding it") : "decoding " + what;
    d_->memory = budget.reserve(memory, decoding);

    spng_trns trns{};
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
    const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || trnsResult == 0;
    info_.width = ihdr.width;
    info_.height = ihdr.height;
    info_.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    info_.interlaced = interlaced;
    // Read with the chunks before the image data, as tRNS was.
    spng_offs offs{};
    if (spng_get_offs(ctx, &offs) == 0 && offs.unit_specifier == 0) info_.offset = PngOffset{offs.x, offs.y};
    rowBytes_ = checkedSize(checkedProduct(ihdr.width, static_cast<uint64_t>(info_.channels), what), what);
    if (interlaced) d_->imageMemory = budget.reserve(checkedProduct(rowBytes_, ihdr.height, what), decoding);

    if (int e =
            spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE))
        pngFail(path, "cannot decode PNG", e, e == SPNG_EMEM ? ErrorKind::Failure : ErrorKind::Input);
    d_->rgba = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(rgbaRow, what));
}

PngReader::~PngReader() = default;

namespace {

[[noreturn]] void rowFail(const std::filesystem::path& path, int code, uint32_t row, uint32_t height) {
    fail(path.string(),
         std::string("cannot decode PNG: ") + spng_strerror(code) + " (row " + std::to_string(row) + " of " +
             std::to_string(height) + ")",
         code == SPNG_EMEM ? ErrorKind::Failure : ErrorKind::Input);
}

}  // namespace

void PngReader::readToEnd() {
    // libspng checks a chunk's CRC when it reads the chunk's end, and the
    // last IDAT's end comes after the last row: reading on to IEND checks it
    // and every chunk after the image.
    const int e = spng_decode_chunks(d_->ctx);
    if (e == 0) return;
    if (e == SPNG_ECHUNK_LIMITS)
        fail(path_.string(), "its metadata after the image passes what qvl reads from one PNG",
             ErrorKind::Limit);
    fail(path_.string(),
         std::string("damaged PNG after its image data: ") +
             (e == SPNG_IO_EOF ? "the file ends before IEND" : spng_strerror(e)),
         e == SPNG_EMEM ? ErrorKind::Failure : ErrorKind::Input);
}

void PngReader::decodeInterlaced() {
    // Each pass's pixels go to their places in the packed image; a pixel of
    // every row is known only after the last pass that reaches it.
    const std::string what = path_.string();
    const size_t channels = static_cast<size_t>(info_.channels);
    d_->image = std::make_unique_for_overwrite<uint8_t[]>(
        checkedSize(checkedProduct(rowBytes_, info_.height, what), what));
    spng_ctx* ctx = d_->ctx;
    uint8_t* rgba = d_->rgba.get();
    const size_t rgbaBytes = size_t{4} * info_.width;
    for (;;) {
        // The last scanline may end the image without SPNG_EOI from
        // spng_decode_row; the row information says so then.
        spng_row_info ri{};
        const int next = spng_get_row_info(ctx, &ri);
        if (next == SPNG_EOI) break;
        if (next != 0) rowFail(path_, next, 0, info_.height);
        const int e = spng_decode_row(ctx, rgba, rgbaBytes);
        if (e != 0 && e != SPNG_EOI) rowFail(path_, e, ri.row_num, info_.height);
        const int p = ri.pass;
        uint8_t* out = d_->image.get() + size_t{ri.row_num} * rowBytes_;
        if (kPassX0[p] == 0 && kPassDx[p] == 1) {
            toChannels(rgba, 4, out, info_.width, info_.channels);  // the last pass: whole rows
        } else {
            for (uint32_t x = kPassX0[p]; x < info_.width; x += kPassDx[p])
                toChannels(rgba + 4 * size_t{x}, 4, out + channels * x, 1, info_.channels);
        }
        if (e == SPNG_EOI) break;
    }
    readToEnd();
    d_->decoded = true;
}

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
        if (e != 0 && !(e == SPNG_EOI && rowsRead_ + 1 == info_.height))
            rowFail(path_, e, rowsRead_, info_.height);
        if (info_.channels != 4) toChannels(target, 4, row.data(), info_.width, info_.channels);
        if (rowsRead_ + 1 == info_.height) readToEnd();
    }
    ++rowsRead_;
}

PngImage readPng(const std::filesystem::path& path, const Limits& limits) {
    Budget budget(limits, 0, path.string());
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
        img.pixels.insert(img.pixels.end(), row.get(), row.get() + reader.rowBytes());
    }
    return img;
}

namespace {

// A band's filtered rows come to about kBandBytes: enough that what a band
// costs besides its rows (a dictionary of 32 KiB to set up; about 50 bytes
// of output for its own code tables, the flush and the chunk) is lost in
// it, few enough that 2 x threads of them in flight stay small beside any
// canvas. Pictures that compress so well that a band's output would stay
// below kBandOutput get larger bands, up to kMaxBandBytes: drawings whose
// bands would otherwise grow by 2 to 5 %. In flight are 2 x threads bands
// of kBandBytes, in bytes, and at least threads + 2 bands; bands that hold
// copies of writeRow's rows, threads + 2 (a flattened 8000 x 8000 canvas
// peaked 11 MiB lower with these than with as many as the others).
constexpr size_t kBandBytes = size_t{512} << 10;
constexpr size_t kMaxBandBytes = size_t{2} << 20;
constexpr uint64_t kBandOutput = uint64_t{64} << 10;
// The strategy trial deflates up to kSamples pieces of about kSampleBytes of
// rows, spread over the rows it has, with each candidate: over all the rows
// of the first writeRows, else over the rows writeRow handed over first, up
// to kTrialBytes of them, which wait for the choice. Where that was not the
// whole picture, the rows that reach each of kChecks (every eighth of the
// height) are sampled too as they arrive, from the
// band that holds them (no rows wait for it), and the strategy of the bands
// after it is chosen again from everything sampled so far, each part of the
// picture counting once. Neither depends on the number of threads, and so
// neither does the file.
constexpr size_t kSampleBytes = size_t{256} << 10;
constexpr uint32_t kSamples = 4;
constexpr size_t kTrialBytes = size_t{4} << 20;
constexpr uint32_t kChecks = 7;
// The most data one IDAT chunk may carry (its length is 31 bits).
constexpr uint64_t kMaxChunkData = (uint64_t{1} << 31) - 1;

// Rows that several bands read: those that waited for the trial.
struct SharedRows {
    std::unique_ptr<uint8_t[]> data;
    Reservation memory;
};

// A band of rows and where they come from: copies of its own (writeRow),
// rows held elsewhere (writeRows, or the rows that waited for the trial), or
// a fill. The rows above it that encoding reads and that are not in the same
// memory are copied into `context`.
struct Band final : png::RowSource {
    uint32_t first = 0, end = 0;
    bool last = false;
    size_t rowBytes = 0;        // a row as handed in
    uint32_t contextFirst = 0;  // rows [contextFirst, mainFirst) are in `context`
    uint32_t mainFirst = 0;     // the first row of the memory below
    std::unique_ptr<uint8_t[]> context;
    std::unique_ptr<uint8_t[]> copies;  // writeRow: rows [first, end)
    const uint8_t* held = nullptr;      // row mainFirst, then one every `stride` bytes
    size_t stride = 0;
    std::shared_ptr<SharedRows> shared;  // what `held` points into, when it is the trial's
    const PngRowFill* fill = nullptr;
    png::Deflate deflate;      // the strategy chosen when it was handed over
    Reservation memory;        // all but the copies
    Reservation copiesMemory;  // the copies, given back as soon as they are encoded
    png::EncodedBand result;
    TaskGroup task;  // last: destroyed first, waiting for the encoding to end

    const uint8_t* inputRow(uint32_t y, uint8_t* scratch) const override {
        if (y < mainFirst) return context.get() + size_t{y - contextFirst} * rowBytes;
        if (held != nullptr) return held + size_t{y - mainFirst} * stride;
        if (fill != nullptr) {
            (*fill)(y, std::span<uint8_t>(scratch, rowBytes));
            return scratch;
        }
        return copies.get() + size_t{y - first} * rowBytes;
    }
};

}  // namespace

// Where rows handed over together come from: memory held elsewhere or a
// fill; neither for writeRow's copies.
struct PngWriter::Rows {
    const uint8_t* held = nullptr;
    size_t stride = 0;
    const PngRowFill* fill = nullptr;
    uint32_t first = 0;  // the first of them
    std::shared_ptr<SharedRows> shared;
};

struct PngWriter::Context {
    OutputFile& out;
    png::Layout layout;
    PngWriteOptions options;
    png::Candidates candidates;
    std::optional<png::Deflate> chosen;
    uint32_t bandRows = 1;
    uint32_t contextRows = 1;
    size_t window = 2;        // bands in flight
    size_t copiesWindow = 2;  // bands in flight that hold copies
    // writeRow's rows until the strategy is chosen: rows [trialFirst,
    // trialFirst + trialRows) of room for trialCapacity.
    std::shared_ptr<SharedRows> trial;
    uint32_t trialFirst = 0, trialRows = 0, trialCapacity = 0;
    // What the samples so far say of each candidate: the sum over the parts
    // sampled (the first trial, then each check) of each one's size relative
    // to that part's smallest. The rows at which the choice is made again,
    // ascending.
    std::vector<double> evidence;
    std::vector<uint32_t> checks;
    // The last rows handed over (up to contextRows of them, as handed in),
    // for the context of the band after them.
    std::unique_ptr<uint8_t[]> history;
    uint32_t historyFirst = 0, historyEnd = 0;
    uint32_t adler = 1;  // of the image data written so far
    uint32_t rowsInFile = 0;
    bool headerWritten = false;
    std::unique_ptr<Band> open;  // writeRow's band being filled
    // Handed over, in order, not yet written. Last: destroyed first, each
    // band waiting for its encoding, which reads the members above.
    std::deque<std::unique_ptr<Band>> bands;

    Context(OutputFile& output, uint32_t width, uint32_t height, int channels, PngWriteOptions opts)
        : out(output),
          layout(width, height, channels, opts.rowChannels != 0 ? opts.rowChannels : channels,
                 opts.rowChannels != 0, output.path().string()),
          options(opts),
          candidates(png::candidatesFor(opts.compression)) {
        setBandBytes(kBandBytes);
        contextRows = layout.contextRows();
        history = std::make_unique_for_overwrite<uint8_t[]>(size_t{contextRows} * layout.inputRowBytes);
    }

    void setBandBytes(uint64_t bytes) {
        bandRows =
            static_cast<uint32_t>(std::clamp<uint64_t>(bytes / layout.filteredRowBytes(), 1, UINT32_MAX));
        const uint64_t threads = threadCount(), inFlight = 2 * threads * kBandBytes;
        const uint64_t band = uint64_t{bandRows} * layout.filteredRowBytes();
        window = static_cast<size_t>(std::max(threads + 2, (inFlight + band - 1) / band));
        copiesWindow = static_cast<size_t>(threads + 2);
    }

    Reservation reserve(uint64_t bytes) {
        return options.budget != nullptr ? options.budget->reserve(bytes, "encoding the PNG") : Reservation{};
    }

    // Makes the band of rows [first, end) with the context it needs from the
    // history, its memory reserved unless it is only a view for the trial;
    // `from` says where rows from `from.first` on come from (nothing: copies
    // the band will be given).
    std::unique_ptr<Band> makeBand(uint32_t first, uint32_t end, const Rows& from, bool reserved = true) {
        auto b = std::make_unique<Band>();
        b->first = first;
        b->end = end;
        b->rowBytes = layout.inputRowBytes;
        const bool copies = from.held == nullptr && from.fill == nullptr;
        b->mainFirst = copies ? first : from.first;
        b->contextFirst = std::min(b->mainFirst, first - std::min(first, contextRows));
        const uint32_t contextCount = b->mainFirst - b->contextFirst;
        const uint64_t rowsBytes = uint64_t{end - first} * layout.inputRowBytes;
        if (reserved) {
            b->memory = reserve(png::bandOutputBound(uint64_t{end - first} * layout.filteredRowBytes()) +
                                png::bandWorkBytes(layout) + uint64_t{contextCount} * layout.inputRowBytes);
            if (copies) b->copiesMemory = reserve(rowsBytes);
        }
        if (contextCount > 0) {
            // The history ends at the row before the band's memory begins.
            b->context =
                std::make_unique_for_overwrite<uint8_t[]>(size_t{contextCount} * layout.inputRowBytes);
            std::memcpy(b->context.get(),
                        history.get() + size_t{b->contextFirst - historyFirst} * layout.inputRowBytes,
                        size_t{contextCount} * layout.inputRowBytes);
        }
        if (copies) {
            b->copies = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(rowsBytes));
        } else {
            b->held = from.held;
            b->stride = from.stride;
            b->shared = from.shared;
            b->fill = from.fill;
        }
        return b;
    }

    // Keeps the last rows up to the end of `b` as the history.
    void remember(const Band& b) {
        const size_t n = layout.inputRowBytes;
        const uint32_t from = b.end - std::min(b.end, contextRows);
        auto scratch = std::make_unique_for_overwrite<uint8_t[]>(n);
        for (uint32_t y = from; y < b.end; ++y)
            std::memcpy(history.get() + size_t{y - from} * n, b.inputRow(y, scratch.get()), n);
        historyFirst = from;
        historyEnd = b.end;
    }

    // A band that has all its rows, encoded on a worker; the oldest are
    // written while too many are in flight.
    void hand(std::unique_ptr<Band> b) {
        // Only the band that ends the image finishes the zlib stream: a band
        // of writeRow's is made to reach the image's end when it is small,
        // then cut short where writeRows takes over.
        b->last = b->end == layout.height;
        bands.push_back(std::move(b));
        Band& band = *bands.back();
        band.deflate = *chosen;
        const size_t limit = band.copies ? copiesWindow : window;  // before the worker drops them
        band.task.run([this, &band] {
            band.result = png::encodeBand(layout, band, band.first, band.end, band.deflate, band.last);
            // Only the output waits for its turn to be written.
            band.copies.reset();
            band.copiesMemory.release();
            band.context.reset();
            band.shared.reset();
        });
        while (bands.size() > limit) writeFront();
    }

    // Rows [first, end) from `from`, cut into bands and handed over.
    void handRange(uint32_t first, uint32_t end, const Rows& from) {
        for (uint32_t y = first; y < end;) {
            const uint32_t e = static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t{y} + bandRows));
            std::unique_ptr<Band> b = makeBand(y, e, from);
            if (e == end) remember(*b);
            hand(std::move(b));
            y = e;
        }
    }

    // Samples spread over rows [first, end) of `rows`, deflated with each
    // candidate on the pool: started by startSampling(), added up by
    // totals() once the group has been waited for. `rows` must outlive the
    // group's tasks.
    struct Sampling {
        struct Sample {
            uint32_t first, end;
        };
        std::vector<Sample> samples;
        std::vector<uint64_t> sizes;  // sample s, candidate c at s * tries + c
        uint64_t sampled = 0;         // filtered bytes of all the samples
        size_t tries = 0;

        std::vector<uint64_t> totals() const {
            std::vector<uint64_t> out(tries, 0);
            for (size_t s = 0; s < samples.size(); ++s)
                for (size_t c = 0; c < tries; ++c) out[c] += sizes[s * tries + c];
            return out;
        }
    };

    void startSampling(Sampling& sampling, TaskGroup& group, const Band& rows, uint32_t first, uint32_t end) {
        const uint32_t count = end - first;
        const uint32_t len = std::min<uint32_t>(
            count,
            static_cast<uint32_t>(std::clamp<size_t>(kSampleBytes / layout.trialRowBytes, 1, UINT32_MAX)));
        const uint32_t k = std::clamp<uint32_t>(count / len, 1, kSamples);
        sampling.sampled = uint64_t{k} * len * layout.filteredRowBytes();
        for (uint32_t i = 0; i < k; ++i) {
            const uint32_t at = first + static_cast<uint32_t>(uint64_t{count - len} * (2 * i + 1) / (2 * k));
            sampling.samples.push_back({at, at + len});
        }
        sampling.tries = candidates.tries.size();
        sampling.sizes.assign(sampling.samples.size() * sampling.tries, 0);
        for (size_t s = 0; s < sampling.samples.size(); ++s)
            for (size_t c = 0; c < sampling.tries; ++c)
                group.run([this, &rows, &sampling, s, c] {
                    const Sampling::Sample& at = sampling.samples[s];
                    sampling.sizes[s * sampling.tries + c] = png::trialSize(
                        layout, rows, rows.contextFirst, at.first, at.end, candidates.tries[c]);
                });
    }

    // What each candidate deflates samples spread over rows [first, end) of
    // `rows` to, and how many filtered bytes those samples are.
    std::vector<uint64_t> sampleSizes(const Band& rows, uint32_t first, uint32_t end, uint64_t& sampled) {
        Sampling sampling;
        {
            TaskGroup group;
            startSampling(sampling, group, rows, first, end);
            group.wait();
        }
        sampled = sampling.sampled;
        return sampling.totals();
    }

    // Adds one part's sample sizes to the evidence and chooses from it.
    void weigh(const std::vector<uint64_t>& totals) {
        evidence.resize(totals.size(), 0.0);
        const uint64_t smallest = std::max<uint64_t>(1, *std::min_element(totals.begin(), totals.end()));
        for (size_t c = 0; c < totals.size(); ++c)
            evidence[c] +=
                static_cast<double>(std::max<uint64_t>(1, totals[c])) / static_cast<double>(smallest);
        std::vector<uint64_t> scaled(evidence.size());
        for (size_t c = 0; c < evidence.size(); ++c) scaled[c] = static_cast<uint64_t>(evidence[c] * 1e6);
        chosen = png::chooseDeflate(candidates, scaled);
    }

    // The strategy, and the size of the bands, from samples spread over
    // rows [first, end) of `rows`, the first rows of the picture; where
    // they are not all of it, the checks further down are set.
    void choose(const Band& rows, uint32_t first, uint32_t end) {
        uint64_t sampled = 0;
        const std::vector<uint64_t> totals = sampleSizes(rows, first, end, sampled);
        weigh(totals);
        const size_t c = static_cast<size_t>(
            std::find(candidates.tries.begin(), candidates.tries.end(), *chosen) - candidates.tries.begin());
        // Bands large enough that their output is about kBandOutput.
        const uint64_t bytes = totals[c] == 0 ? kMaxBandBytes : kBandOutput * sampled / totals[c];
        setBandBytes(std::clamp<uint64_t>(bytes, kBandBytes, kMaxBandBytes));
        checks.clear();
        for (uint32_t i = 1; i <= kChecks; ++i) {
            const uint32_t at = static_cast<uint32_t>(uint64_t{layout.height} * i / (kChecks + 1));
            if (at >= end) checks.push_back(at);
        }
    }

    // Whether rows up to `end` reach the next check, and if so the checks
    // they pass, taken off `pending`.
    static bool reaches(std::vector<uint32_t>& pending, uint32_t end) {
        if (pending.empty() || end <= pending.front()) return false;
        while (!pending.empty() && end > pending.front()) pending.erase(pending.begin());
        return true;
    }

    // Rows [first, end) of `rows` have arrived: where they reach a check,
    // they are sampled and the strategy chosen again for what follows.
    void recheck(const Band& rows, uint32_t first, uint32_t end) {
        if (!reaches(checks, end)) return;
        uint64_t sampled = 0;
        weigh(sampleSizes(rows, first, end, sampled));
    }

    // Rows [first, end) held at `from`, cut into bands as writeRow cuts
    // the rows it copies and checked where writeRow checks them, so that
    // the file is the same; but every check's samples are deflated first,
    // side by side, while the bands before it are encoded, and the bands
    // read the rows in place. `end` ends a band (or the picture). Returns
    // when every band is encoded; `written` is told the rows in the file as
    // they go there.
    void handEachRow(uint32_t first, uint32_t end, const Rows& from,
                     const std::function<void(uint32_t)>& written) {
        struct Part {
            uint32_t first, end;
            bool check;  // where writeRow would sample again
        };
        std::vector<Part> parts;
        std::vector<uint32_t> pending = checks;
        for (uint32_t y = first; y < end;) {
            const uint32_t e = static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t{y} + bandRows));
            parts.push_back({y, e, reaches(pending, e)});
            y = e;
        }
        // Views of the bands that are checked, and their samples: the
        // group, declared last, waits for the samples before the views go.
        std::vector<std::unique_ptr<Band>> views;
        std::deque<Sampling> samplings;
        TaskGroup group;
        try {
            for (const Part& p : parts) {
                if (!p.check) continue;
                views.push_back(makeBand(p.first, p.end, from, false));
                startSampling(samplings.emplace_back(), group, *views.back(), p.first, p.end);
            }
            bool sampled = false;
            for (const Part& p : parts) {
                if (p.check) {
                    if (!sampled) group.wait();
                    sampled = true;
                    reaches(checks, p.end);
                    weigh(samplings.front().totals());
                    samplings.pop_front();
                }
                std::unique_ptr<Band> b = makeBand(p.first, p.end, from);
                if (p.end == end) remember(*b);
                hand(std::move(b));
                if (written) written(rowsInFile);
            }
            writeAll();
            if (written) written(rowsInFile);
        } catch (...) {
            try {
                group.wait();
            } catch (...) {
            }
            abandon();
            throw;
        }
    }

    // writeRow's row y while the strategy is not chosen yet.
    void keepForTrial(std::span<const uint8_t> row, uint32_t y) {
        if (!trial) {
            trial = std::make_shared<SharedRows>();
            trialFirst = y;
            trialRows = 0;
            trialCapacity = static_cast<uint32_t>(
                std::clamp<uint64_t>(kTrialBytes / layout.trialRowBytes, 1, layout.height - y));
            const uint64_t bytes = uint64_t{trialCapacity} * layout.inputRowBytes;
            trial->memory = reserve(bytes);
            trial->data = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bytes));
        }
        std::memcpy(trial->data.get() + size_t{trialRows} * layout.inputRowBytes, row.data(), row.size());
        if (++trialRows == trialCapacity) settleTrial();
    }

    // Chooses on the rows that waited, then hands them over as bands.
    void settleTrial() {
        const uint32_t end = trialFirst + trialRows;
        const Rows from{trial->data.get(), layout.inputRowBytes, nullptr, trialFirst, std::move(trial)};
        {
            const std::unique_ptr<Band> all = makeBand(trialFirst, end, from, false);
            choose(*all, trialFirst, end);
        }
        handRange(trialFirst, end, from);
        trialRows = 0;
    }

    // Waits for the oldest band and writes it as an IDAT chunk: the zlib
    // header in front of the first, the Adler-32 of all after the last.
    void writeFront() {
        Band& b = *bands.front();
        b.task.wait();
        const png::EncodedBand& e = b.result;
        std::vector<uint8_t> head = headerWritten ? std::vector<uint8_t>{} : png::zlibHeader(chosen->level);
        headerWritten = true;
        adler = static_cast<uint32_t>(adler32_combine(adler, e.adler, static_cast<z_off_t>(e.filteredBytes)));
        std::vector<uint8_t> tail;
        if (b.last) png::appendBig32(tail, adler);
        const uint64_t length = head.size() + e.size + tail.size();
        if (length <= kMaxChunkData) {
            std::vector<uint8_t> start;
            png::appendChunkHead(start, static_cast<uint32_t>(length), "IDAT");
            // (crc32 of a null pointer is its starting value, not a no-op.)
            uLong crc = crc32_z(0, start.data() + 4, 4);
            if (!head.empty()) crc = crc32_z(crc, head.data(), head.size());
            crc = crc32_combine(crc, e.crc, static_cast<z_off_t>(e.size));
            if (!tail.empty()) crc = crc32_z(crc, tail.data(), tail.size());
            start.insert(start.end(), head.begin(), head.end());
            out.write(start);
            out.write({e.bytes.get(), e.size});
            png::appendBig32(tail, static_cast<uint32_t>(crc));
            out.write(tail);
        } else {
            // Larger than one chunk holds: in several, their CRCs computed here.
            std::vector<uint8_t> data = head;
            data.insert(data.end(), e.bytes.get(), e.bytes.get() + e.size);
            data.insert(data.end(), tail.begin(), tail.end());
            for (size_t at = 0; at < data.size(); at += kMaxChunkData) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kMaxChunkData, data.size() - at));
                std::vector<uint8_t> chunk;
                png::appendChunkHead(chunk, static_cast<uint32_t>(n), "IDAT");
                uLong crc = crc32_z(0, chunk.data() + 4, 4);
                crc = crc32_z(crc, data.data() + at, n);
                out.write(chunk);
                out.write({data.data() + at, n});
                chunk.clear();
                png::appendBig32(chunk, static_cast<uint32_t>(crc));
                out.write(chunk);
            }
        }
        rowsInFile = b.end;
        bands.pop_front();
    }

    void writeAll() {
        while (!bands.empty()) writeFront();
    }

    // After a failure: waits for every band still being encoded, which may
    // read the caller's rows or fill, and drops them all, so that nothing
    // runs on once the caller's memory is gone.
    void abandon() noexcept {
        for (const std::unique_ptr<Band>& b : bands) {
            try {
                b->task.wait();
            } catch (...) {
            }
        }
        bands.clear();
        open.reset();
    }
};

PngWriter::PngWriter(const std::filesystem::path& path, uint32_t width, uint32_t height, int channels,
                     PngWriteOptions options)
    : PngWriter(OutputFile(path), width, height, channels, options) {}

PngWriter::PngWriter(OutputFile out, uint32_t width, uint32_t height, int channels, PngWriteOptions options)
    : path_(out.path()), out_(std::move(out)) {
    const std::string what = path_.string();
    if (channels < 1 || channels > 4) fail(what, "unsupported channel count");
    const int rows = options.rowChannels;
    if (rows != 0 && rows != 1 && rows != 2 && rows != 4 && rows != channels)
        fail(what, "unsupported channel count of the rows handed in");
    if (width == 0 || height == 0) fail(what, "cannot write an empty image");
    if (width > kMaxChunkData || height > kMaxChunkData) fail(what, "too large for a PNG", ErrorKind::Usage);
    if (uint64_t{width} * 4 > kMaxChunkData) fail(what, "rows too long to encode", ErrorKind::Limit);
    ctx_ = std::make_unique<Context>(out_, width, height, channels, options);
    height_ = height;
    inputRowBytes_ = ctx_->layout.inputRowBytes;
    out_.write(png::pngHead(width, height, channels));
}

PngWriter::~PngWriter() = default;

void PngWriter::setOffset(PngOffset offset) {
    // oFFs goes before the image data: before the first row is handed over.
    if (rowsWritten_ != 0) fail(path_.string(), "PNG offset after the first row", ErrorKind::Usage);
    std::vector<uint8_t> data;
    png::appendBig32(data, static_cast<uint32_t>(offset.x));
    png::appendBig32(data, static_cast<uint32_t>(offset.y));
    data.push_back(0);  // unit: pixels
    out_.write(png::smallChunk("oFFs", data));
}

void PngWriter::writeRow(std::span<const uint8_t> row) {
    if (row.size() != inputRowBytes_ || rowsWritten_ == height_) fail(path_.string(), "PNG row out of place");
    Context& c = *ctx_;
    const uint32_t y = rowsWritten_++;
    if (!c.chosen) {
        c.keepForTrial(row, y);
        return;
    }
    if (!c.open)
        c.open =
            c.makeBand(y, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{y} + c.bandRows, height_)), {});
    Band& b = *c.open;
    std::memcpy(b.copies.get() + size_t{y - b.first} * inputRowBytes_, row.data(), row.size());
    if (rowsWritten_ == b.end) {
        c.recheck(b, b.first, b.end);
        c.remember(b);
        c.hand(std::move(c.open));
    }
}

void PngWriter::writeRows(std::span<const uint8_t> rows) {
    const size_t n = inputRowBytes_;
    if (rows.size() % n != 0) fail(path_.string(), "PNG rows out of place");
    writeRows(rows, static_cast<uint32_t>(std::min<size_t>(rows.size() / n, UINT32_MAX)), n);
}

void PngWriter::writeRows(std::span<const uint8_t> rows, uint32_t count, size_t stride) {
    const size_t n = inputRowBytes_;
    if (count == 0) return;
    if (stride < n || rows.size() < (uint64_t{count} - 1) * stride + n)
        fail(path_.string(), "PNG rows out of place");
    handRows(count, Rows{rows.data(), stride, nullptr, 0, nullptr});
}

void PngWriter::writeEachRow(std::span<const uint8_t> rows, uint32_t count, size_t stride,
                             const std::function<void(uint32_t rows)>& written) {
    const size_t n = inputRowBytes_;
    if (count == 0) return;
    if (stride < n || rows.size() < (uint64_t{count} - 1) * stride + n ||
        uint64_t{rowsWritten_} + count > height_)
        fail(path_.string(), "PNG rows out of place");
    Context& c = *ctx_;
    const uint32_t first = rowsWritten_, end = first + count;
    const auto row = [&](uint32_t y) { return rows.subspan(size_t{y - first} * stride, n); };
    // Until the strategy is chosen, and to the end of a band writeRow has
    // begun: writeRow's own way.
    while (rowsWritten_ < end && (!c.chosen || c.open)) writeRow(row(rowsWritten_));
    // The whole bands that follow, in place.
    uint32_t bandsEnd = rowsWritten_;
    while (bandsEnd < end) {
        const uint64_t e = std::min<uint64_t>(height_, uint64_t{bandsEnd} + c.bandRows);
        if (e > end) break;
        bandsEnd = static_cast<uint32_t>(e);
    }
    if (bandsEnd > rowsWritten_) {
        const Rows from{rows.data() + size_t{rowsWritten_ - first} * stride, stride, nullptr, rowsWritten_,
                        nullptr};
        c.handEachRow(rowsWritten_, bandsEnd, from, written);
        rowsWritten_ = bandsEnd;
    }
    // A band these rows do not fill: writeRow's, to be filled by the rows after them.
    while (rowsWritten_ < end) writeRow(row(rowsWritten_));
}

void PngWriter::writeRows(uint32_t count, const PngRowFill& fill) {
    if (count == 0) return;
    handRows(count, Rows{nullptr, 0, &fill, 0, nullptr});
}

void PngWriter::handRows(uint32_t count, Rows from) {
    if (uint64_t{rowsWritten_} + count > height_) fail(path_.string(), "PNG rows out of place");
    Context& c = *ctx_;
    if (c.trial) c.settleTrial();
    if (c.open) {
        // writeRow's band so far, ended where these rows begin.
        c.open->end = rowsWritten_;
        c.remember(*c.open);
        c.hand(std::move(c.open));
    }
    const uint32_t first = rowsWritten_, end = first + count;
    from.first = first;
    if (!c.chosen) {
        // The first rows of the image: the trial's samples spread over all of them.
        const std::unique_ptr<Band> all = c.makeBand(first, end, from, false);
        c.choose(*all, first, end);
    } else if (!c.checks.empty() && end > c.checks.front()) {
        const std::unique_ptr<Band> view = c.makeBand(first, end, from, false);
        c.recheck(*view, first, end);
    }
    try {
        c.handRange(first, end, from);
        rowsWritten_ = end;
        // The caller's rows are read by the time this returns.
        c.writeAll();
    } catch (...) {
        c.abandon();
        throw;
    }
}

void PngWriter::complete() {
    // The last row completes the image; the file is then whole.
    if (rowsWritten_ != height_ || !ctx_) fail(path_.string(), "PNG ended before its last row");
    Context& c = *ctx_;
    if (c.trial) c.settleTrial();
    c.writeAll();
    out_.write(png::pngEnd());
    ctx_.reset();
    out_.close();
}

void PngWriter::commit() { out_.commit(); }

void PngWriter::finish() {
    complete();
    commit();
}

void writePng(const std::filesystem::path& path, const PngImage& image) {
    PngWriter w(path, image.width, image.height, image.channels);
    w.writeRows(image.pixels);
    w.finish();
}

}  // namespace qvl
