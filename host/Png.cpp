#include "host/Png.h"

#include <spng.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/Error.h"

namespace qvl {
namespace {

struct SpngContext {
    spng_ctx* ctx;
    explicit SpngContext(int flags) : ctx(spng_ctx_new(flags)) {}
    ~SpngContext() {
        if (ctx != nullptr) spng_ctx_free(ctx);
    }
    SpngContext(const SpngContext&) = delete;
    SpngContext& operator=(const SpngContext&) = delete;
};

// Limits on what readPng accepts: a PNG's pixels go into memory whole, as
// 8-bit RGBA while decoding, and a small file can claim a huge image.
constexpr uint32_t kMaxPngSide = 65535;                // no canvas is wider or higher
constexpr uint64_t kMaxPngPixels = uint64_t{1} << 28;  // 1 GiB of RGBA

[[noreturn]] void pngFail(const std::filesystem::path& path, const char* doing, int code) {
    fail(path.string(), std::string(doing) + ": " + spng_strerror(code));
}

}  // namespace

PngImage readPng(const std::filesystem::path& path) {
    const std::string what = path.string();
#if defined(_WIN32)
    std::FILE* f = _wfopen(path.wstring().c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (f == nullptr) fail(what, std::string("cannot open: ") + std::strerror(errno));
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};

    SpngContext c(0);
    if (c.ctx == nullptr) fail(what, "out of memory");
    spng_set_crc_action(c.ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_image_limits(c.ctx, kMaxPngSide, kMaxPngSide);
    if (int e = spng_set_png_file(c.ctx, f)) pngFail(path, "cannot read PNG", e);
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(c.ctx, &ihdr)) pngFail(path, "not a readable PNG", e);
    if (static_cast<uint64_t>(ihdr.width) * ihdr.height > kMaxPngPixels)
        fail(what, "is " + std::to_string(ihdr.width) + "x" + std::to_string(ihdr.height) +
                       ", more pixels than qvl reads from one PNG (2^28)");
    const bool gray =
        ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    spng_trns trns{};
    const bool hasTrns = spng_get_trns(c.ctx, &trns) == 0;
    const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || hasTrns;

    size_t size = 0;
    if (int e = spng_decoded_image_size(c.ctx, SPNG_FMT_RGBA8, &size)) pngFail(path, "cannot decode PNG", e);
    std::vector<uint8_t> rgba(size);
    if (int e = spng_decode_image(c.ctx, rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
        pngFail(path, "cannot decode PNG", e);

    PngImage img;
    img.width = ihdr.width;
    img.height = ihdr.height;
    img.channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
    const size_t pixels = static_cast<size_t>(img.width) * img.height;
    img.pixels.resize(pixels * static_cast<size_t>(img.channels));
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* s = rgba.data() + 4 * i;
        uint8_t* d = img.pixels.data() + static_cast<size_t>(img.channels) * i;
        if (gray) {
            d[0] = s[0];
        } else {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
        if (alpha) d[img.channels - 1] = s[3];
    }
    return img;
}

struct PngWriter::Context {
    SpngContext c{SPNG_CTX_ENCODER};
};

PngWriter::PngWriter(const std::filesystem::path& path, uint32_t width, uint32_t height, int channels)
    : PngWriter(OutputFile(path), width, height, channels) {}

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
    ihdr.color_type = kColourTypes[channels - 1];
    rowBytes_ = width * static_cast<uint32_t>(channels);
    height_ = height;
    if (int e = spng_set_png_file(ctx, out_.file())) pngFail(path, "cannot write PNG", e);
    if (int e = spng_set_ihdr(ctx, &ihdr)) pngFail(path, "cannot write PNG", e);
    if (int e =
            spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE))
        pngFail(path, "cannot write PNG", e);
}

PngWriter::~PngWriter() = default;

void PngWriter::writeRow(std::span<const uint8_t> row) {
    if (row.size() != rowBytes_ || rowsWritten_ == height_) fail(path_.string(), "PNG row out of place");
    int e = spng_encode_row(ctx_->c.ctx, row.data(), row.size());
    if (e != 0 && e != SPNG_EOI) pngFail(path_, "cannot write PNG", e);
    ++rowsWritten_;
}

void PngWriter::complete() {
    // The last row completes the image (SPNG_EOI); the file is then whole.
    if (rowsWritten_ != height_) fail(path_.string(), "PNG ended before its last row");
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
    const size_t rowBytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.channels);
    for (uint32_t y = 0; y < image.height; ++y)
        w.writeRow(std::span<const uint8_t>(image.pixels).subspan(y * rowBytes, rowBytes));
    w.finish();
}

}  // namespace qvl
