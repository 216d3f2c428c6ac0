#include "host/formats/Psd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/Error.h"
#include "host/base/Pixels.h"
#include "host/base/Threads.h"

namespace qvl {

size_t packBits(const uint8_t* in, size_t n, uint8_t* out) {
    size_t o = 0, i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && in[i + run] == in[i]) ++run;
        if (run >= 3) {  // a repeat: two bytes for 3 to 128
            out[o++] = static_cast<uint8_t>(257 - run);
            out[o++] = in[i];
            i += run;
            continue;
        }
        // Bytes as they are, up to 128, until a run of three begins.
        const size_t start = i;
        size_t length = 0;
        while (i < n && length < 128) {
            if (i + 2 < n && in[i] == in[i + 1] && in[i] == in[i + 2]) break;
            ++i;
            ++length;
        }
        out[o++] = static_cast<uint8_t>(length - 1);
        std::memcpy(out + o, in + start, length);
        o += length;
    }
    return o;
}

namespace {

// Big-endian numbers appended to bytes.
struct Bytes {
    std::vector<uint8_t> b;
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void text(const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }
    // A length of 4 bytes, or 8 in PSB.
    void length(uint64_t v, bool large) { large ? u64(v) : u32(static_cast<uint32_t>(v)); }
};

// What differs between PSD and PSB, and the output's name for messages.
struct Form {
    bool large = false;
    std::string name;
    uint32_t countBytes() const { return large ? 4 : 2; }  // a row's byte count
    uint32_t lengthBytes() const { return large ? 8 : 4; }
};

// An anonymous temporary file that packed rows are appended to until the
// output can be written front to back.
class Spool {
  public:
    explicit Spool(const std::string& name) : name_(name), file_(openAnonymousFile(name)) {}
    ~Spool() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    uint64_t size() const { return size_; }
    void write(const uint8_t* bytes, size_t n) {
        if (n != 0 && std::fwrite(bytes, 1, n, file_) != n) failWrite();
        size_ += n;
    }
    void write(const std::vector<uint8_t>& bytes) { write(bytes.data(), bytes.size()); }
    // Writes over bytes written before, at `offset`, and goes on at the end.
    void patch(uint64_t offset, const std::vector<uint8_t>& bytes) {
        if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) failWrite();
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failWrite();
        if (::fseeko(file_, 0, SEEK_END) != 0) failWrite();
    }
    // Everything written, into the output.
    void copyTo(OutputFile& out) {
        if (std::fflush(file_) != 0 || ::fseeko(file_, 0, SEEK_SET) != 0) failWrite();
        std::vector<uint8_t> buffer(size_t{1} << 20);
        for (uint64_t left = size_; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            if (std::fread(buffer.data(), 1, n, file_) != n)
                fail(name_, "cannot read back a temporary file: " + std::string(std::strerror(errno)),
                     ErrorKind::Output);
            out.write(std::span<const uint8_t>(buffer.data(), n));
            left -= n;
        }
    }

  private:
    [[noreturn]] void failWrite() {
        fail(name_, "cannot write a temporary file: " + std::string(std::strerror(errno)), ErrorKind::Output);
    }
    std::string name_;
    std::FILE* file_;
    uint64_t size_ = 0;
};

// Rows handed in by index, each made into `scratch` (width bytes) or found
// in memory; called on the workers.
using RowAt = std::function<const uint8_t*(size_t i, uint8_t* scratch)>;

// Packs up to `capacity` rows of one width at a time on the workers, each
// into a slot of its own.
class RowPacker {
  public:
    RowPacker(size_t width, size_t capacity, Budget& budget, const std::string& name)
        : width_(width), slotBytes_(packBitsBound(width)), sizes_(capacity) {
        const uint64_t bytes = checkedProduct(capacity, uint64_t{slotBytes_} + width_, name);
        memory_ = budget.reserve(bytes, "the rows being packed");
        slots_ =
            std::make_unique_for_overwrite<uint8_t[]>(checkedSize(uint64_t{capacity} * slotBytes_, name));
        scratch_ = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(uint64_t{capacity} * width_, name));
    }
    // The rows a band of about 256 KiB a worker holds, at least one.
    static size_t bandRows(size_t width) {
        const size_t bytes = size_t{256} << 10;
        return std::max<size_t>(1, bytes * threadCount() / std::max<size_t>(width, 1));
    }

    void pack(size_t count, const RowAt& row) {
        const size_t grain = std::max<size_t>(1, (size_t{64} << 10) / std::max<size_t>(width_, 1));
        parallelFor(count, grain, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                const uint8_t* in = row(i, scratch_.get() + i * width_);
                sizes_[i] = packBits(in, width_, slots_.get() + i * slotBytes_);
            }
        });
    }
    const uint8_t* packed(size_t i) const { return slots_.get() + i * slotBytes_; }
    size_t packedSize(size_t i) const { return sizes_[i]; }

  private:
    size_t width_, slotBytes_;
    std::vector<size_t> sizes_;
    Reservation memory_;
    std::unique_ptr<uint8_t[]> slots_, scratch_;
};

void appendCount(Bytes& b, size_t n, const Form& form) {
    form.large ? b.u32(static_cast<uint32_t>(n)) : b.u16(static_cast<uint16_t>(n));
}

// The same row coded one way longer by an odd number of bytes: a literal
// of two or more bytes split in two (one byte more), else a repeat of three
// or more begun with a literal of two (three more). Empty when the row has
// neither (a row of one byte). Some readers step over a byte after every
// channel that ends at an odd offset, and others read channels back to
// back whatever their lengths say, so channels are made even this way.
std::vector<uint8_t> oddLonger(const uint8_t* packed, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n;) {
        const uint8_t h = packed[i];
        if (h < 128 && h >= 1) {  // a literal of h + 1 >= 2 bytes
            out.assign(packed, packed + i);
            out.push_back(0);
            out.push_back(packed[i + 1]);
            out.push_back(static_cast<uint8_t>(h - 1));
            out.insert(out.end(), packed + i + 2, packed + n);
            return out;
        }
        i += h < 128 ? size_t{h} + 2 : h == 128 ? 1 : 2;
    }
    for (size_t i = 0; i < n;) {
        const uint8_t h = packed[i];
        if (h > 128 && 257 - h >= 3) {
            const size_t rest = 257 - size_t{h} - 2;
            const uint8_t v = packed[i + 1];
            out.assign(packed, packed + i);
            out.insert(out.end(), {1, v, v});
            if (rest >= 2) {
                out.insert(out.end(), {static_cast<uint8_t>(257 - rest), v});
            } else {
                out.insert(out.end(), {0, v});
            }
            out.insert(out.end(), packed + i + 2, packed + n);
            return out;
        }
        i += h < 128 ? size_t{h} + 2 : h == 128 ? 1 : 2;
    }
    return out;
}

// One layer channel into the spool: compression, row counts, rows. Returns
// its length. PSD's counts are 16-bit: a row of a layer wider than about
// 65000 pixels might pack to more, so such a channel is stored raw.
uint64_t writeLayerChannel(Spool& spool, size_t width, size_t height, const RowAt& row, RowPacker& packer,
                           const Form& form) {
    const uint64_t start = spool.size();
    Bytes head;
    const bool raw = !form.large && packBitsBound(width) > 0xFFFF;
    head.u16(raw ? 0 : 1);
    spool.write(head.b);
    if (raw) {
        std::vector<uint8_t> scratch(width);
        for (size_t y = 0; y < height; ++y) spool.write(row(y, scratch.data()), width);
        return spool.size() - start;
    }
    const uint64_t table = spool.size();
    spool.write(std::vector<uint8_t>(height * form.countBytes()));  // filled in below
    Bytes counts;
    const size_t band = RowPacker::bandRows(width);
    for (size_t y0 = 0; y0 < height; y0 += band) {
        const size_t n = std::min(band, height - y0);
        packer.pack(n, [&](size_t i, uint8_t* scratch) { return row(y0 + i, scratch); });
        const bool last = y0 + n == height;
        for (size_t i = 0; i < n; ++i) {
            const size_t size = packer.packedSize(i);
            if (last && i + 1 == n && (spool.size() + size - start) % 2 != 0) {
                const std::vector<uint8_t> longer = oddLonger(packer.packed(i), size);
                if (!longer.empty() && longer.size() <= 0xFFFF) {
                    spool.write(longer);
                    appendCount(counts, longer.size(), form);
                    continue;
                }
            }
            spool.write(packer.packed(i), size);
            appendCount(counts, size, form);
        }
    }
    spool.patch(table, counts.b);
    return spool.size() - start;
}

// The merged image as it is packed: rows arrive top-down as RGBA, a band
// at a time is packed on the workers into one spool per channel.
class Merged {
  public:
    // `alpha`: a transparency plane is packed; `dropOpaque`: it is left out
    // again when every pixel is opaque.
    Merged(uint32_t width, uint32_t height, int colourPlanes, bool alpha, Budget& budget, const Form& form,
           bool dropOpaque)
        : width_(width),
          height_(height),
          colour_(colourPlanes),
          planes_(colourPlanes + (alpha ? 1 : 0)),
          dropOpaque_(dropOpaque),
          form_(form),
          band_(std::min<size_t>(RowPacker::bandRows(width), height)),
          packer_(width, band_ * planes_, budget, form.name) {
        const uint64_t bytes = checkedProduct(checkedProduct(width, 4, form.name), band_, form.name);
        memory_ = budget.reserve(bytes, "the merged image's rows");
        rows_ = std::make_unique_for_overwrite<uint8_t[]>(checkedSize(bytes, form.name));
        for (int p = 0; p < planes_; ++p) spools_.push_back(std::make_unique<Spool>(form.name));
        counts_.resize(planes_);
    }

    void row(std::span<const uint8_t> rgba) {
        std::memcpy(rows_.get() + held_ * size_t{width_} * 4, rgba.data(), size_t{width_} * 4);
        for (size_t x = 0; x < width_ && opaque_; ++x) opaque_ = rgba[4 * x + 3] == 255;
        if (++held_ == band_) flush();
    }
    void finish() {
        flush();
        if (taken_ != height_) fail(form_.name, "the merged image came out short");
    }
    bool opaque() const { return opaque_; }
    // The planes that go out: the colour, and the transparency unless every
    // pixel is opaque.
    int planesOut() const { return opaque_ && dropOpaque_ ? colour_ : planes_; }
    void writeTo(OutputFile& out) {
        Bytes head;
        head.u16(1);
        out.write(head.b);
        for (int p = 0; p < planesOut(); ++p) out.write(counts_[p].b);
        for (int p = 0; p < planesOut(); ++p) spools_[p]->copyTo(out);
    }

  private:
    void flush() {
        if (held_ == 0) return;
        const size_t n = held_;
        // Gray takes red, as a gray PNG of the composite does; the alpha
        // plane is the fourth byte.
        const auto source = [&](int p) { return p < colour_ ? p : 3; };
        // Colour is stored matted with white, as a merged image with
        // transparency is read: x = c a + 255 (1 - a), a in 0..1.
        packer_.pack(n * planes_, [&](size_t i, uint8_t* scratch) {
            const int p = static_cast<int>(i / n);
            const uint8_t* rgba = rows_.get() + (i % n) * size_t{width_} * 4;
            const int from = source(p);
            for (size_t x = 0; x < width_; ++x) {
                const uint32_t v = rgba[4 * x + from], a = rgba[4 * x + 3];
                scratch[x] = p < colour_ && a != 255
                                 ? static_cast<uint8_t>((v * a + 255 * (255 - a) + 127) / 255)
                                 : static_cast<uint8_t>(v);
            }
            return static_cast<const uint8_t*>(scratch);
        });
        for (int p = 0; p < planes_; ++p)
            for (size_t r = 0; r < n; ++r) {
                const size_t i = p * n + r;
                spools_[p]->write(packer_.packed(i), packer_.packedSize(i));
                appendCount(counts_[p], packer_.packedSize(i), form_);
            }
        taken_ += n;
        held_ = 0;
    }

    uint32_t width_, height_;
    int colour_, planes_;
    bool dropOpaque_;
    Form form_;
    size_t band_;
    RowPacker packer_;
    Reservation memory_;
    std::unique_ptr<uint8_t[]> rows_;
    size_t held_ = 0, taken_ = 0;
    bool opaque_ = true;
    std::vector<std::unique_ptr<Spool>> spools_;
    std::vector<Bytes> counts_;
};

void requireSides(uint64_t width, uint64_t height, const Form& form) {
    const uint64_t most = form.large ? kMaxPsbSide : kMaxPsdSide;
    if (width <= most && height <= most) return;
    fail(form.name,
         "a canvas of " + std::to_string(width) + "x" + std::to_string(height) + " is larger than " +
             (form.large ? "PSB's" : "PSD's") + " " + std::to_string(most) + " pixels a side" +
             (form.large ? "" : ": write it as PSB (NAME.psb, or --format psb), which holds up to 300000"),
         ErrorKind::Usage);
}

Bytes fileHead(uint32_t width, uint32_t height, int channels, bool gray, const Form& form) {
    Bytes h;
    h.text("8BPS");
    h.u16(form.large ? 2 : 1);
    for (int i = 0; i < 6; ++i) h.u8(0);
    h.u16(static_cast<uint16_t>(channels));
    h.u32(height);
    h.u32(width);
    h.u16(8);
    h.u16(gray ? 1 : 3);
    h.u32(0);  // colour mode data
    h.u32(0);  // image resources
    return h;
}

// UTF-8 (as the host hands names over, made from Latin-1) back to Latin-1
// code points; anything past U+00FF, which no document holds, becomes '?'.
std::vector<uint32_t> codePoints(const std::string& utf8) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            n = 2;
        } else if (c >= 0x80) {
            cp = '?';
            n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 1;
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

struct ChannelOut {
    int16_t id;
    uint64_t length;
};

// A layer record: everything but the channel data.
Bytes layerRecord(const LayerDesc& d, const std::vector<ChannelOut>& channels, bool mask, const Form& form) {
    Bytes r;
    r.i32(d.top);
    r.i32(d.left);
    r.i32(d.bottom);
    r.i32(d.right);
    r.u16(static_cast<uint16_t>(channels.size()));
    for (const ChannelOut& c : channels) {
        r.i16(c.id);
        r.length(c.length, form.large);
    }
    r.text("8BIMnorm");
    r.u8(static_cast<uint8_t>(d.clampedOpacity()));
    r.u8(0);  // clipping: base
    r.u8(0);  // flags: visible, transparency not protected
    r.u8(0);
    Bytes extra;
    if (mask) {
        extra.u32(20);
        extra.i32(d.top);
        extra.i32(d.left);
        extra.i32(d.bottom);
        extra.i32(d.right);
        extra.u8(0);  // default colour outside the rect: hidden, as outside the layer
        extra.u8(0);  // flags: relative to the layer, enabled
        extra.u16(0);
    } else {
        extra.u32(0);
    }
    extra.u32(0);  // blending ranges
    const std::vector<uint32_t> name = codePoints(d.name);
    const size_t shortLength = std::min<size_t>(name.size(), 255);
    extra.u8(static_cast<uint8_t>(shortLength));
    for (size_t i = 0; i < shortLength; ++i) extra.u8(static_cast<uint8_t>(name[i] <= 0xFF ? name[i] : '?'));
    while (extra.b.size() % 4 != 0) extra.u8(0);  // the Pascal string padded to 4 bytes
    extra.text("8BIMluni");
    extra.u32(static_cast<uint32_t>(4 + 2 * name.size()));
    extra.u32(static_cast<uint32_t>(name.size()));
    for (uint32_t cp : name) extra.u16(static_cast<uint16_t>(cp <= 0xFFFF ? cp : '?'));
    while (extra.b.size() % 2 != 0) extra.u8(0);
    r.u32(static_cast<uint32_t>(extra.b.size()));
    r.b.insert(r.b.end(), extra.b.begin(), extra.b.end());
    return r;
}

std::string writeLayered(OutputFile out, LayeredSource& doc, const WriteOptions& options, bool large) {
    const Form form{large, out.path().string()};
    const ImageDesc& image = doc.image();
    requireSides(image.width, image.height, form);
    const std::vector<LayerDesc>& layers = doc.layers();
    if (layers.size() > 0x7FFF) fail(form.name, "too many layers for one file");
    bool gray = true;
    for (const LayerDesc& d : layers) gray = gray && d.colourPlanes() == 1;
    const int colour = gray ? 1 : 3;
    Budget& budget = doc.budget();

    // Work in rows: each layer's, then the composite's.
    uint64_t total = image.height, done = 0;
    for (const LayerDesc& d : layers) total += static_cast<uint64_t>(d.height());
    const auto report = [&](uint64_t at) {
        if (options.progress) options.progress(at, total);
    };

    // The layers' channels, packed into one spool in record order.
    Spool channels(form.name);
    Bytes records;
    for (size_t k = 0; k < layers.size(); ++k) {
        const LayerPixels px = doc.readLayer(k);
        const LayerDesc& d = px.info;
        const size_t width = static_cast<size_t>(d.width()), height = static_cast<size_t>(d.height());
        RowPacker packer(width, std::min(RowPacker::bandRows(width), std::max<size_t>(height, 1)), budget,
                         form.name);
        const bool keepMask = d.hasMask && options.masks == MaskMode::Mask;
        std::vector<ChannelOut> list;
        for (int p = 0; p < colour; ++p) {
            // A gray layer among colour ones gives its one plane to each.
            const int plane = d.colourPlanes() == 1 ? 0 : p;
            const RowAt row = [&](size_t y, uint8_t*) {
                return px.row(plane, static_cast<int32_t>(y)).data();
            };
            list.push_back(
                {static_cast<int16_t>(p), writeLayerChannel(channels, width, height, row, packer, form)});
        }
        // Transparency: opaque but where a mask is baked into it. Every
        // layer has it, as editors write layers: a reader may take a layer
        // without one for a background covering the canvas.
        const RowAt alpha = [&](size_t y, uint8_t* scratch) -> const uint8_t* {
            if (d.hasMask && !keepMask) return px.maskRow(static_cast<int32_t>(y)).data();
            std::memset(scratch, 255, width);
            return scratch;
        };
        list.push_back({-1, writeLayerChannel(channels, width, height, alpha, packer, form)});
        if (keepMask) {
            const RowAt row = [&](size_t y, uint8_t*) { return px.maskRow(static_cast<int32_t>(y)).data(); };
            list.push_back({-2, writeLayerChannel(channels, width, height, row, packer, form)});
        }
        const Bytes record = layerRecord(d, list, keepMask, form);
        records.b.insert(records.b.end(), record.b.begin(), record.b.end());
        done += height;
        report(done);
    }

    // The merged image: the composite, as qvl flatten makes it (a gray
    // picture in gray + alpha or gray, its rows spread out to RGBA here).
    Merged merged(image.width, image.height, colour, true, budget, form, true);
    const int from = doc.compositeChannels();
    std::vector<uint8_t> rgba(from != 4 ? size_t{image.width} * 4 : 0);
    doc.composite(
        image.width, image.height,
        [&](uint32_t, std::span<const uint8_t> pixels) {
            if (from == 4) return merged.row(pixels);
            toChannels(pixels.data(), from, rgba.data(), image.width, 4);
            merged.row(rgba);
        },
        [&](uint64_t d, uint64_t t) { report(done + (t == 0 ? 0 : d * image.height / t)); }, from);
    merged.finish();

    // Now every size is known: the file front to back.
    const uint64_t info = 2 + records.b.size() + channels.size();
    const uint64_t infoPadded = info + (info % 2);
    const uint64_t section = form.lengthBytes() + infoPadded + 4;
    if (!large && section > 0xFFFFFFFFu)
        fail(
            form.name,
            "the layers come to more than the 4 GiB a PSD holds: write it as PSB (NAME.psb, or --format psb)",
            ErrorKind::Usage);
    const bool transparent = !merged.opaque();
    Bytes head = fileHead(image.width, image.height, merged.planesOut(), gray, form);
    head.length(section, large);
    head.length(infoPadded, large);
    const int16_t count = static_cast<int16_t>(layers.size());
    head.i16(transparent && count > 0 ? static_cast<int16_t>(-count) : count);
    out.write(head.b);
    out.write(records.b);
    channels.copyTo(out);
    Bytes tail;
    if (info % 2 != 0) tail.u8(0);
    tail.u32(0);  // global layer mask info
    out.write(tail.b);
    merged.writeTo(out);
    out.commit();
    report(total);
    return std::to_string(image.width) + "x" + std::to_string(image.height) + (gray ? " Grayscale" : " RGB") +
           (large ? " PSB" : " PSD") + ", " + std::to_string(layers.size()) + " layers";
}

void writePicture(OutputFile out, const Picture& picture, Budget& budget, bool large) {
    const Form form{large, out.path().string()};
    requireSides(picture.width, picture.height, form);
    const bool gray = picture.channels <= 2;
    const bool alpha = picture.channels == 2 || picture.channels == 4;
    // The channels the caller chose, whatever the pixels.
    Merged merged(picture.width, picture.height, gray ? 1 : 3, alpha, budget, form, false);
    // The merged image takes RGBA rows: a gray picture's are spread out.
    const int from = picture.rowChannels;
    std::vector<uint8_t> rgba(from != 4 ? size_t{picture.width} * 4 : 0);
    const auto row = [&](std::span<const uint8_t> pixels) {
        if (from == 4) return merged.row(pixels);
        toChannels(pixels.data(), from, rgba.data(), picture.width, 4);
        merged.row(rgba);
    };
    if (picture.rows) {
        picture.rows([&](uint32_t, std::span<const uint8_t> pixels) { row(pixels); }, {});
    } else {
        const size_t rowBytes = size_t{picture.width} * static_cast<size_t>(from);
        for (uint32_t y = 0; y < picture.height; ++y) row(picture.pixels.subspan(y * rowBytes, rowBytes));
    }
    merged.finish();
    Bytes head = fileHead(picture.width, picture.height, merged.planesOut(), gray, form);
    head.length(0, large);  // no layers
    out.write(head.b);
    merged.writeTo(out);
    out.commit();
}

}  // namespace

std::string writePsd(OutputFile out, LayeredSource& doc, const WriteOptions& options) {
    return writeLayered(std::move(out), doc, options, false);
}

std::string writePsb(OutputFile out, LayeredSource& doc, const WriteOptions& options) {
    return writeLayered(std::move(out), doc, options, true);
}

void writePsdPicture(OutputFile out, const Picture& picture, const WriteOptions&, Budget& budget) {
    writePicture(std::move(out), picture, budget, false);
}

void writePsbPicture(OutputFile out, const Picture& picture, const WriteOptions&, Budget& budget) {
    writePicture(std::move(out), picture, budget, true);
}

}  // namespace qvl
