// Fuzz target: the gdk-pixbuf loader's load path, as gdk-pixbuf drives it.
// integrations/gdk-pixbuf/io-qvl.cpp is compiled into this program; the
// harness fills the loader's table with its fill_vtable, then calls
// begin_load, load_increment in chunks the input chooses, and stop_load,
// with a size function that asks for a size the input chooses. The loader
// finds the module through QVL_MODULE (the module built in this tree unless
// it is set) and takes a thumbnailer's limits from QVL_MAX_MEMORY and
// QVL_MAX_PIXELS, which the harness sets before the first load.
//
// Input layout: a document, then kControlBytes bytes (all zero: the whole
// document in one increment, no change of size):
//   c[0]      the size the size function asks for, with a = c[4..5] and
//             b = c[6..7]: 0 the canvas's (no change), 1 smaller (1 + a %
//             side, 1 + b % side, sides at most 1024), 2 0 x 0 (only the
//             size), 3 larger (canvas + a, canvas + b), 4 a and b as signed
//             16-bit numbers, 5 no size function, 6 smaller width and larger
//             height, 7 a size of 0 x b
//   c[1]      0: the whole document in one increment; else the largest chunk
//             is c[1] * 64 bytes and the chunks' sizes follow c[2..3]
//   c[2..3]   the seed of the chunk sizes
//   c[4..7]   a and b above
//   c[8]      bit 0 an increment of 0 bytes between chunks; bit 1 no GError
//             for stop_load, as gdk_pixbuf_loader_close(loader, NULL) does;
//             bit 2 the chunks read from a file as they are handed over (an
//             anonymous memory file), so that the loader reads the document
//             in place from it
//   c[9..11]  reserved
//
// A finding: a crash, a sanitizer report, a leak, an allocation beyond
// -malloc_limit_mb, a critical message from GLib, or a broken promise of
// the loader: stop_load succeeds without an error or fails with one; the
// prepared callback comes once, after the size function, with an RGBA
// pixbuf of the size the loader promises (the canvas, or the size asked
// for where that is smaller on either side, each side at most the
// canvas's), and the updated callback covers it whole; asked for only the
// size, no pixbuf; once stop_load returns, the harness holds the only
// reference to what it was handed.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/Format.h"
#include "fuzz/HostFuzzSupport.h"

extern "C" void fill_vtable(GdkPixbufModule* module);

namespace {

using hostfuzz::Input;
constexpr size_t kControlBytes = 12;
constexpr int kReducedSide = 1024;

struct Load {
    const Input& in;
    int sizeCalls = 0, preparedCalls = 0, updatedCalls = 0;
    int canvasWidth = 0, canvasHeight = 0;  // the document's, or what the size function was told
    int askedWidth = 0, askedHeight = 0;    // what it answered
    GdkPixbuf* pixbuf = nullptr;            // the harness's reference

    // The size the loader promises for the size that was asked.
    std::pair<int, int> promised() const {
        if (sizeCalls == 0) return {canvasWidth, canvasHeight};
        if (askedWidth < canvasWidth || askedHeight < canvasHeight)
            return {std::min(askedWidth, canvasWidth), std::min(askedHeight, canvasHeight)};
        return {canvasWidth, canvasHeight};
    }

    void ask(int* width, int* height) {
        ++sizeCalls;
        FUZZ_CHECK(sizeCalls == 1, "the size function called %d times", sizeCalls);
        FUZZ_CHECK(*width > 0 && *height > 0, "the size function told of a canvas of %d x %d", *width,
                   *height);
        canvasWidth = *width;
        canvasHeight = *height;
        const int a = in.le16(4), b = in.le16(6);
        const int w = *width, h = *height;
        switch (in.c[0] % 8) {
            case 1:
                *width = 1 + a % std::min(w, kReducedSide);
                *height = 1 + b % std::min(h, kReducedSide);
                break;
            case 2:
                *width = *height = 0;
                break;
            case 3:
                *width = w + a;
                *height = h + b;
                break;
            case 4:
                *width = int16_t(a);
                *height = int16_t(b);
                break;
            case 6:
                *width = 1 + a % std::min(w, kReducedSide);
                *height = h + b;
                break;
            case 7:
                *width = 0;
                *height = b;
                break;
            default:
                break;
        }
        askedWidth = *width;
        askedHeight = *height;
    }

    void prepared(GdkPixbuf* p, GdkPixbufAnimation* animation) {
        ++preparedCalls;
        FUZZ_CHECK(preparedCalls == 1, "prepared called %d times", preparedCalls);
        FUZZ_CHECK(p != nullptr && animation == nullptr, "prepared with pixbuf %p, animation %p", (void*)p,
                   (void*)animation);
        FUZZ_CHECK(sizeCalls == 1 || in.c[0] % 8 == 5, "prepared before the size function");
        FUZZ_CHECK(sizeCalls == 0 || (askedWidth > 0 && askedHeight > 0),
                   "prepared after a size of %d x %d was asked", askedWidth, askedHeight);
        const auto [w, h] = promised();
        FUZZ_CHECK(gdk_pixbuf_get_width(p) == w && gdk_pixbuf_get_height(p) == h,
                   "a pixbuf of %d x %d, promised %d x %d (canvas %d x %d, asked %d x %d)",
                   gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), w, h, canvasWidth, canvasHeight,
                   askedWidth, askedHeight);
        FUZZ_CHECK(gdk_pixbuf_get_n_channels(p) == 4 && gdk_pixbuf_get_has_alpha(p) &&
                       gdk_pixbuf_get_bits_per_sample(p) == 8 &&
                       gdk_pixbuf_get_colorspace(p) == GDK_COLORSPACE_RGB,
                   "a pixbuf that is not 8-bit RGBA");
        FUZZ_CHECK(gdk_pixbuf_get_rowstride(p) >= w * 4, "rows of %d bytes for %d pixels",
                   gdk_pixbuf_get_rowstride(p), w);
        // gdk-pixbuf keeps a reference of its own, as the harness does here.
        pixbuf = GDK_PIXBUF(g_object_ref(p));
        // Every pixel is readable.
        const guchar* pixels = gdk_pixbuf_read_pixels(p);
        const size_t stride = size_t(gdk_pixbuf_get_rowstride(p));
        unsigned sum = 0;
        for (int y = 0; y < h; ++y)
            for (size_t x = 0; x < size_t(w) * 4; ++x) sum += pixels[size_t(y) * stride + x];
        (void)sum;
    }

    void updated(GdkPixbuf* p, int x, int y, int w, int h) {
        ++updatedCalls;
        FUZZ_CHECK(p == pixbuf, "updated with another pixbuf");
        FUZZ_CHECK(x == 0 && y == 0 && w == gdk_pixbuf_get_width(p) && h == gdk_pixbuf_get_height(p),
                   "updated %d,%d %d x %d of a pixbuf of %d x %d", x, y, w, h, gdk_pixbuf_get_width(p),
                   gdk_pixbuf_get_height(p));
    }

    static void sizeThunk(int* w, int* h, gpointer self) { static_cast<Load*>(self)->ask(w, h); }
    static void preparedThunk(GdkPixbuf* p, GdkPixbufAnimation* a, gpointer self) {
        static_cast<Load*>(self)->prepared(p, a);
    }
    static void updatedThunk(GdkPixbuf* p, int x, int y, int w, int h, gpointer self) {
        static_cast<Load*>(self)->updated(p, x, y, w, h);
    }
};

// The loader's warnings (layers not shown) are what users see; a critical
// message or an error from GLib or gdk-pixbuf is misuse, and a finding.
void logHandler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))
        FUZZ_CHECK(false, "%s: %s", domain != nullptr ? domain : "GLib", message);
}

GdkPixbufModule& loader() {
    static GdkPixbufModule table = [] {
        GdkPixbufModule m{};
        fill_vtable(&m);
        return m;
    }();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The module built beside this program unless QVL_MODULE names another;
    // the limits a thumbnailer runs with.
    setenv("QVL_MODULE", hostfuzz::modulePath().c_str(), 0);
    setenv("QVL_MAX_MEMORY", std::to_string(hostfuzz::kMemoryLimit).c_str(), 1);
    setenv("QVL_MAX_PIXELS", std::to_string(hostfuzz::kPixelLimit).c_str(), 1);
    // The loader opens and closes the module for every document; this
    // reference keeps it mapped, as a viewer that opened it once before
    // would (libFuzzer's counters of its code must stay in place).
    hostfuzz::module();
    g_log_set_default_handler(logHandler, nullptr);
    FUZZ_CHECK(
        loader().begin_load != nullptr && loader().load_increment != nullptr && loader().stop_load != nullptr,
        "fill_vtable left the incremental functions empty");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = LLVMFuzzerInitialize(nullptr, nullptr) == 0;
    (void)ready;
    const Input in(data, size, kControlBytes);
    // The canvas the header states (0 x 0 in a file too short to hold it).
    int documentWidth = 0, documentHeight = 0;
    if (in.file.size() >= size_t{qvl::kCanvasHeightOffset} + 2) {
        documentWidth = qvl::readLE16(in.file.data() + qvl::kCanvasWidthOffset);
        documentHeight = qvl::readLE16(in.file.data() + qvl::kCanvasHeightOffset);
    }
    Load load{in};
    load.canvasWidth = documentWidth;
    load.canvasHeight = documentHeight;
    GdkPixbufModule& m = loader();

    const bool sizeFunction = in.c[0] % 8 != 5;
    GError* error = nullptr;
    gpointer context = m.begin_load(sizeFunction ? &Load::sizeThunk : nullptr, &Load::preparedThunk,
                                    &Load::updatedThunk, &load, &error);
    FUZZ_CHECK(context != nullptr && error == nullptr, "begin_load failed");

    bool fed = true;
    const std::span<const uint8_t> file = in.file;
    // Handed over from memory, or read from a file piece by piece into a
    // buffer, as gdk-pixbuf's own readers do.
    int fd = -1;
    if ((in.c[8] & 4) != 0) {
        fd = memfd_create("qvl-pixbuf-fuzz", MFD_CLOEXEC);
        FUZZ_CHECK(fd >= 0, "no memory file");
        FUZZ_CHECK(write(fd, file.data(), file.size()) == ssize_t(file.size()) && lseek(fd, 0, SEEK_SET) == 0,
                   "the memory file was not written");
    }
    std::vector<uint8_t> piece;
    const auto handOver = [&](size_t at, size_t n) {
        if (fd < 0) return m.load_increment(context, file.data() + at, guint(n), &error);
        piece.resize(n);
        FUZZ_CHECK(read(fd, piece.data(), n) == ssize_t(n), "the memory file was not read");
        return m.load_increment(context, piece.data(), guint(n), &error);
    };
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } closer{fd};
    if (in.c[1] == 0) {
        fed = handOver(0, file.size());
    } else {
        const size_t most = size_t(in.c[1]) * 64;
        uint32_t state = in.le16(2) * 2654435761u + 1;
        for (size_t at = 0; fed && at < file.size();) {
            state = state * 1103515245u + 12345u;
            const size_t n = std::min(file.size() - at, 1 + (state >> 8) % most);
            fed = handOver(at, n);
            at += n;
            if (fed && (in.c[8] & 1)) fed = m.load_increment(context, file.data() + at, 0, &error);
        }
    }
    FUZZ_CHECK(fed == (error == nullptr), "load_increment %s %s an error", fed ? "succeeded" : "failed",
               fed ? "with" : "without");
    if (!fed) {
        // gdk-pixbuf ends a load whose increment failed with stop_load.
        g_clear_error(&error);
        m.stop_load(context, nullptr);
        FUZZ_CHECK(load.pixbuf == nullptr, "a pixbuf from a load whose increment failed");
        return 0;
    }

    const bool withError = (in.c[8] & 2) == 0;
    const gboolean done = m.stop_load(context, withError ? &error : nullptr);
    if (withError)
        FUZZ_CHECK((done != FALSE) == (error == nullptr), "stop_load %s %s an error",
                   done ? "succeeded" : "failed", done ? "with" : "without");
    if (error != nullptr) {
        FUZZ_CHECK(
            error->domain == GDK_PIXBUF_ERROR && error->message != nullptr && error->message[0] != '\0',
            "an error without a gdk-pixbuf message");
        g_clear_error(&error);
    }

    const bool onlySize = load.sizeCalls == 1 && (load.askedWidth <= 0 || load.askedHeight <= 0);
    if (done && !onlySize) {
        FUZZ_CHECK(load.preparedCalls == 1 && load.updatedCalls == 1,
                   "a load that succeeded with %d prepared, %d updated", load.preparedCalls,
                   load.updatedCalls);
        // The canvas the size function was told is the document's.
        FUZZ_CHECK(load.canvasWidth == documentWidth && load.canvasHeight == documentHeight,
                   "told of a canvas of %d x %d", load.canvasWidth, load.canvasHeight);
    } else {
        FUZZ_CHECK(load.preparedCalls == 0, "a pixbuf from a load that %s",
                   done ? "asked only the size" : "failed");
    }
    if (load.pixbuf != nullptr) {
        FUZZ_CHECK(G_OBJECT(load.pixbuf)->ref_count == 1, "the loader kept %u references to its pixbuf",
                   G_OBJECT(load.pixbuf)->ref_count - 1);
        g_object_unref(load.pixbuf);
    }
    return 0;
}
