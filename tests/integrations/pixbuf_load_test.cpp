// gdk-pixbuf itself opens QVL documents through the build tree's loader:
// GDK_PIXBUF_MODULE_FILE names the build tree's loaders cache and
// XDG_DATA_HOME its MIME database (gdk-pixbuf picks a loader by the MIME type
// of *.qvl). What it delivers must be `qvl flatten`'s picture; a damaged file
// must give a GError. gdk-pixbuf-thumbnailer runs with the same setup.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "Support.h"
#include "support/ChildProcess.h"
#include "support/HostileDocs.h"

namespace {

using namespace qvltest;

// Copies a pixbuf into tightly packed RGBA bytes, row by row, so that it can be compared with a
// picture read from a PNG. A pixbuf of three channels gets alpha 255; with four the stored alpha
// is taken over. Nothing in the result points into the pixbuf, so callers may release it straight
// afterwards.
Rgba fromPixbuf(GdkPixbuf* pixbuf) {
    Rgba out;
    out.width = uint32_t(gdk_pixbuf_get_width(pixbuf));
    out.height = uint32_t(gdk_pixbuf_get_height(pixbuf));
    const int n = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            // Rows are found by the rowstride, not by width times channels, because gdk-pixbuf may
            // pad them: 3 pixels of 3 bytes fill 9 bytes, but the next row can start at 12. The
            // factors are widened first so that the product is not formed in int.
            const guchar* p = px + size_t(y) * size_t(stride) + size_t(x) * size_t(n);
            out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], uint8_t(n == 4 ? p[3] : 255)});
        }
    return out;
}

qvl::DocumentPlan mediumDocument();

class PixbufLoad : public ::testing::Test {
  protected:
    static inline fs::path work;
    static inline std::vector<std::string> documents;  // file names in work

    static void SetUpTestSuite() {
        // Before the first GLib call: both are read once per process.
        setenv("GDK_PIXBUF_MODULE_FILE", QVL_PIXBUF_CACHE, 1);
        setenv("XDG_DATA_HOME", QVL_PIXBUF_SHARE, 1);
        unsetenv("QVL_MODULE");
        work = freshDirectory(fs::path(QVL_TEST_WORK_DIR) / "pixbuf");
        qvl::writeDocument(rgbDocument(), work / "layers.qvl");
        qvl::writeDocument(grayDocument(), work / "gray.qvl");
        fs::copy_file(work / "layers.qvl", work / "LAYERS.QVL");  // the module's own pattern is *.QVL
        fs::copy_file(QVL_SAMPLE_DOCUMENT, work / "sample.qvl");
        documents = {"layers.qvl", "gray.qvl", "LAYERS.QVL", "sample.qvl"};
        qvl::writeDocument(mediumDocument(), work / "medium.qvl");
    }
};

// A 640 x 480 document of about 2 MiB, so that a load crosses many of the
// pieces gdk-pixbuf hands over and a reduced picture many bands: a full
// 24-bit layer, a masked one placed off the corner, an 8-bit masked one
// reaching past the edges.
qvl::DocumentPlan mediumDocument() {
    qvl::DocumentPlan d;
    d.canvasWidth = 640;
    d.canvasHeight = 480;
    d.layers = {layer(24, "Ground", 0, 0, 640, 480, 100, false, 0),
                layer(24, "Veil", -40, -30, 500, 400, 70, true, 1),
                layer(8, "Shade", 300, 200, 400, 320, 90, true, 2)};
    return d;
}

// Where a load's bytes come from: read from the file as they are handed
// over (as gdk-pixbuf's own readers and the thumbnailer do), or from memory.
enum class From { File, Memory };

// What an incremental load gave: the picture, or the error; and how often
// the loader's signals came.
struct Loaded {
    std::optional<Rgba> picture;
    std::string error;
    int sizePrepared = 0, areaPrepared = 0, areaUpdated = 0;
};

// Loads `doc` through the incremental loader, handing it over in pieces of
// `piece` bytes, at most `stopAfter` bytes in all before it is closed, at
// `width` x `height` when not 0. `between` runs after each write.
Loaded loadIncrementally(const fs::path& doc, From from, size_t piece, int width = 0, int height = 0,
                         size_t stopAfter = SIZE_MAX, const std::function<void(size_t)>& between = {}) {
    Loaded out;
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("qvl", &error);
    if (loader == nullptr) throw std::runtime_error(error->message);
    if (width > 0) gdk_pixbuf_loader_set_size(loader, width, height);
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, int, int, gpointer data) {
                         ++static_cast<Loaded*>(data)->sizePrepared;
                     }),
                     &out);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(+[](GdkPixbufLoader*, gpointer data) {
                         ++static_cast<Loaded*>(data)->areaPrepared;
                     }),
                     &out);
    g_signal_connect(loader, "area-updated",
                     G_CALLBACK(+[](GdkPixbufLoader*, int, int, int, int, gpointer data) {
                         ++static_cast<Loaded*>(data)->areaUpdated;
                     }),
                     &out);
    Bytes memory;
    int fd = -1;
    if (from == From::Memory) {
        memory = readFile(doc);
    } else {
        fd = open(doc.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error(doc.string() + ": cannot be opened");
    }
    Bytes buffer(piece);
    bool written = true;
    for (size_t at = 0; written && at < stopAfter;) {
        const size_t want = std::min(piece, stopAfter - at);
        size_t n = 0;
        if (from == From::Memory) {
            n = std::min(want, memory.size() - at);
            std::copy_n(memory.begin() + ptrdiff_t(at), n, buffer.begin());
        } else {
            const ssize_t got = read(fd, buffer.data(), want);
            n = got > 0 ? size_t(got) : 0;
        }
        if (n == 0) break;
        written = gdk_pixbuf_loader_write(loader, buffer.data(), n, &error);
        at += n;
        if (between) between(at);
    }
    const bool closed = written && gdk_pixbuf_loader_close(loader, &error);
    if (!written) gdk_pixbuf_loader_close(loader, nullptr);
    if (fd >= 0) close(fd);
    if (closed) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) out.picture = fromPixbuf(pixbuf);
    }
    if (error != nullptr) {
        out.error = error->message;
        g_error_free(error);
    }
    g_object_unref(loader);
    return out;
}

TEST_F(PixbufLoad, LoaderIsRegisteredForTheQvlType) {
    GdkPixbufFormat* qvlFormat = nullptr;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f != nullptr; f = f->next) {
        // The name is a new string that the caller frees, while the format behind f->data stays
        // with gdk-pixbuf.
        gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
        if (g_strcmp0(name, "qvl") == 0) qvlFormat = static_cast<GdkPixbufFormat*>(f->data);
        g_free(name);
    }
    // This frees the list cells but not the formats they point to, so qvlFormat can still be
    // queried below.
    g_slist_free(formats);
    ASSERT_NE(qvlFormat, nullptr);
    gchar** mimes = gdk_pixbuf_format_get_mime_types(qvlFormat);
    gchar** extensions = gdk_pixbuf_format_get_extensions(qvlFormat);
    EXPECT_STREQ(mimes[0], "image/x-qvl");
    EXPECT_STREQ(extensions[0], "qvl");
    g_strfreev(mimes);
    g_strfreev(extensions);

    int width = 0, height = 0;
    // The returned format is not owned here and must not be freed. Null would mean that gdk-pixbuf
    // recognized no image in the file.
    GdkPixbufFormat* found = gdk_pixbuf_get_file_info((work / "layers.qvl").c_str(), &width, &height);
    ASSERT_NE(found, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(found);
    EXPECT_STREQ(name, "qvl");
    g_free(name);
    EXPECT_EQ(width, 48);
    EXPECT_EQ(height, 36);
}

TEST_F(PixbufLoad, NewFromFileGivesTheFlattenedDocument) {
    for (const std::string& doc : documents) {
        SCOPED_TRACE(doc);
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((work / doc).c_str(), &error);
        ASSERT_NE(pixbuf, nullptr) << (error != nullptr ? error->message : "");
        // Four channels are expected of the gray document too, not just of those with colour.
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
        const Rgba got = fromPixbuf(pixbuf);
        g_object_unref(pixbuf);
        const Rgba flat = qvlFlatten(work / doc, work / (doc + "-qvl.png"));
        EXPECT_EQ(got.width, flat.width);
        EXPECT_EQ(got.height, flat.height);
        EXPECT_EQ(maxDifference(got, flat), 0);  // the same composite, exactly
    }
}

// What this process has read through system calls so far (Linux's rchar).
uint64_t bytesReadByThisProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A file is read in place: a document beyond what the incremental way keeps
// in memory (16 MiB) opens with no folder for temporary files at all, given
// as a file or handed over as it is read from one, where gathering it from
// memory through the incremental loader needs one.
TEST_F(PixbufLoad, NewFromFileReadsALargeDocumentInPlace) {
    qvl::DocumentPlan plan;
    plan.canvasWidth = plan.canvasHeight = 2600;
    qvl::LayerPlan noise;
    noise.bitCount = 24;
    noise.name = "Noise";
    noise.width = noise.height = 2600;
    noise.opacityPercent = 100;
    noise.pixels.resize(size_t{2600} * 2600 * 3);
    uint32_t state = 1;
    for (uint8_t& v : noise.pixels) v = uint8_t((state = state * 1103515245u + 12345u) >> 24);
    plan.layers = {noise};
    const fs::path doc = work / "large.qvl";
    qvl::writeDocument(plan, doc);
    ASSERT_GT(fs::file_size(doc), uint64_t{16} << 20);

    const char* saved = std::getenv("TMPDIR");
    const std::string before = saved != nullptr ? saved : "";
    setenv("TMPDIR", (work / "no such folder").c_str(), 1);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(doc.c_str(), &error);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("qvl", nullptr);
    const Bytes bytes = readFile(doc);
    GError* gathered = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &gathered) &&
                         gdk_pixbuf_loader_close(loader, &gathered);
    g_object_unref(loader);
    // Handed over as it is read from the file, it is read in place too.
    const Loaded fromFile = loadIncrementally(doc, From::File, 1 << 16);
    if (saved != nullptr)
        setenv("TMPDIR", before.c_str(), 1);
    else
        unsetenv("TMPDIR");

    ASSERT_NE(pixbuf, nullptr) << error->message;
    const Rgba got = fromPixbuf(pixbuf);
    g_object_unref(pixbuf);
    ASSERT_EQ(got.width, 2600u);
    ASSERT_EQ(got.height, 2600u);
    for (size_t i : {size_t{0}, size_t{1234567}, noise.pixels.size() / 3 - 1})
        EXPECT_EQ(got.pixels[i * 4], noise.pixels[i * 3]) << i;
    EXPECT_FALSE(written);  // from memory, the incremental way gathers it in a temporary file
    if (gathered != nullptr) g_error_free(gathered);
    ASSERT_TRUE(fromFile.picture) << fromFile.error;
    EXPECT_EQ(maxDifference(*fromFile.picture, got), 0);

    // Its size is known from its head: gdk_pixbuf_get_file_info, which hands
    // the loader pieces until the size is told, reads no more than the head
    // and the layers' block headers (it used to read and gather it all).
    const uint64_t readBefore = bytesReadByThisProcess();
    int width = 0, height = 0;
    EXPECT_NE(gdk_pixbuf_get_file_info(doc.c_str(), &width, &height), nullptr);
    EXPECT_EQ(width, 2600);
    EXPECT_EQ(height, 2600);
    EXPECT_LT(bytesReadByThisProcess() - readBefore, uint64_t{1} << 20);
}

// The incremental loader gives `qvl flatten`'s picture, at full size and
// reduced, exactly, in small pieces and large, whether the bytes are read in
// place from the file the caller reads them from or gathered from memory;
// the size is asked once, and the picture prepared and updated once.
TEST_F(PixbufLoad, IncrementalLoaderGivesTheFlattenedPictureHoweverItIsFed) {
    struct Size {
        const char* doc;
        int width, height;  // 0: full size
    } sizes[] = {{"layers.qvl", 0, 0},
                 {"layers.qvl", 24, 18},
                 {"medium.qvl", 0, 0},
                 {"medium.qvl", 64, 48},
                 {"sample.qvl", 40, 25}};
    for (const Size& size : sizes) {
        std::vector<std::string> options;
        if (size.width > 0)
            options = {"--size", std::to_string(size.width) + "x" + std::to_string(size.height)};
        const fs::path doc = work / size.doc;
        const Rgba flat = qvlFlatten(doc, work / (std::string(size.doc) + "-pieces.png"), options);
        for (From from : {From::File, From::Memory})
            for (size_t piece : {size_t{997}, size_t{1} << 20}) {
                SCOPED_TRACE(std::string(size.doc) + " at " + std::to_string(size.width) + " x " +
                             std::to_string(size.height) +
                             (from == From::File ? " from the file" : " from memory") + " in pieces of " +
                             std::to_string(piece));
                const Loaded got = loadIncrementally(doc, from, piece, size.width, size.height);
                ASSERT_TRUE(got.picture) << got.error;
                EXPECT_EQ(got.picture->width, flat.width);
                EXPECT_EQ(got.picture->height, flat.height);
                EXPECT_EQ(maxDifference(*got.picture, flat), 0);
                EXPECT_EQ(got.sizePrepared, 1);
                EXPECT_EQ(got.areaPrepared, 1);
                EXPECT_GE(got.areaUpdated, 1);
            }
    }
}

// Damaged and truncated documents handed over in pieces give the same
// one-line error read in place or gathered, and the one the `load` entry
// gives.
TEST_F(PixbufLoad, IncrementalLoaderRefusesDamagedDocumentsAsTheFileLoadDoes) {
    for (const Damaged& d : damagedDocuments()) {
        writeFile(work / d.name, d.bytes);
        for (From from : {From::File, From::Memory})
            for (size_t piece : {size_t{997}, size_t{1} << 20}) {
                SCOPED_TRACE(d.name + (from == From::File ? " from the file" : " from memory") +
                             " in pieces of " + std::to_string(piece));
                const Loaded got = loadIncrementally(work / d.name, from, piece, 24, 18);
                EXPECT_FALSE(got.picture);
                EXPECT_NE(got.error.find(d.expected), std::string::npos) << got.error;
                EXPECT_EQ(got.error.find('\n'), std::string::npos) << got.error;
                EXPECT_EQ(got.areaPrepared, 0);
            }
    }
}

// A caller that closes the loader before the end gets what the bytes it
// handed over make, as `qvl flatten` makes it of a file of those bytes: the
// decode begun in place is called off, not finished.
TEST_F(PixbufLoad, IncrementalLoaderStoppedEarlyGivesWhatTheBytesHandedOverMake) {
    const Bytes whole = readFile(work / "medium.qvl");
    for (size_t stop : {size_t{5000}, size_t{70000}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE("stopped after " + std::to_string(stop) + " of " + std::to_string(whole.size()));
        const fs::path cut = work / ("stopped-" + std::to_string(stop) + ".qvl");
        writeFile(cut, Bytes(whole.begin(), whole.begin() + ptrdiff_t(stop)));
        const fs::path log = work / ("stopped-" + std::to_string(stop) + ".log");
        const int status = run({QVL_TOOL_PATH, "flatten", cut.string(), (work / "stopped.png").string(),
                                "--size", "64x48", "--force"},
                               {}, log, 60);
        EXPECT_NE(status, 0);
        std::string qvlSays(reinterpret_cast<const char*>(readFile(log).data()), readFile(log).size());
        // "qvl: FILE: what is wrong", and the loader's "QVL document: what is wrong"
        const std::string named = cut.string() + ": ";
        ASSERT_NE(qvlSays.find(named), std::string::npos) << qvlSays;
        qvlSays = qvlSays.substr(qvlSays.find(named) + named.size());
        qvlSays = qvlSays.substr(0, qvlSays.find('\n'));
        for (size_t piece : {size_t{997}, size_t{1} << 16}) {
            const Loaded inPlace = loadIncrementally(work / "medium.qvl", From::File, piece, 64, 48, stop);
            const Loaded gathered = loadIncrementally(cut, From::Memory, piece, 64, 48);
            EXPECT_FALSE(inPlace.picture);
            EXPECT_FALSE(inPlace.error.empty());
            EXPECT_EQ(inPlace.error, gathered.error);
            EXPECT_EQ("QVL document: " + qvlSays, inPlace.error);
        }
    }
}

// A file that changes while the caller reads it is refused, not shown as a
// mixture of what it was and what it became.
TEST_F(PixbufLoad, IncrementalLoaderRefusesAFileThatChangesWhileItIsRead) {
    const fs::path doc = work / "changing.qvl";
    fs::copy_file(work / "medium.qvl", doc, fs::copy_options::overwrite_existing);
    const uint64_t size = fs::file_size(doc);
    bool changed = false;
    const Loaded got = loadIncrementally(doc, From::File, 1 << 16, 64, 48, SIZE_MAX, [&](size_t at) {
        if (changed || at < size / 2) return;
        const int fd = open(doc.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const uint8_t byte = 0x5a;
        ASSERT_EQ(pwrite(fd, &byte, 1, off_t(size - 10)), 1);
        close(fd);
        changed = true;
    });
    ASSERT_TRUE(changed);
    EXPECT_FALSE(got.picture);
    EXPECT_EQ(got.error, "QVL document: the file changed while it was read");
}

// Bytes handed over that are not those of the file read beside them
// (another document that begins as that file does, whose reader stands
// where the bytes end): one that differs in the first 64 KiB is gathered
// and gives its own picture; one that differs where the bytes handed over
// end is refused, not shown as that file's picture.
TEST_F(PixbufLoad, IncrementalLoaderTellsBytesThatAreNotTheFilesBesideThem) {
    const Bytes bytes = readFile(work / "medium.qvl");
    for (size_t at : {size_t{30000}, bytes.size() - 3}) {
        SCOPED_TRACE("differing at byte " + std::to_string(at));
        Bytes other = bytes;
        other[at] ^= 0x40;
        const fs::path otherPath = work / "other.qvl";
        writeFile(otherPath, other);
        const int fd = open((work / "medium.qvl").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("qvl", nullptr);
        gdk_pixbuf_loader_set_size(loader, 64, 48);
        GError* error = nullptr;
        Bytes theirs(1 << 16);
        bool written = true;
        for (size_t done = 0; written && done < other.size();) {
            const ssize_t n = read(fd, theirs.data(), theirs.size());  // the file's reader moves on
            ASSERT_GT(n, 0);
            written = gdk_pixbuf_loader_write(loader, other.data() + done, size_t(n), &error);
            done += size_t(n);
        }
        close(fd);
        ASSERT_TRUE(written) << error->message;
        const bool closed = gdk_pixbuf_loader_close(loader, &error);
        if (at < 65536) {
            ASSERT_TRUE(closed) << error->message;
            const Rgba got = fromPixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
            EXPECT_EQ(maxDifference(got, qvlFlatten(otherPath, work / "other.png", {"--size", "64x48"})), 0);
        } else {
            EXPECT_FALSE(closed);
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error->message, "QVL document: the file changed while it was read");
        }
        g_clear_error(&error);
        g_object_unref(loader);
    }
}

// What cannot be a document is refused by the write that completes its
// header (or the signature behind it), not gathered to its end first.
TEST_F(PixbufLoad, IncrementalLoaderRefusesANonDocumentOnceItsHeaderIsIn) {
    const Bytes sample = readFile(work / "layers.qvl");
    Bytes badSignature = sample;
    badSignature[10008] ^= 0x20;
    struct Case {
        const char* what;
        Bytes bytes;
        size_t decidedAt;  // the byte whose write brings the refusal
        const char* says;
    } cases[] = {
        {"text", Bytes(1 << 20, 'y'), 10008, "not a QVL document: its bit depth is"},
        {"signature", badSignature, 10038, "not a QVL document: the bytes behind its header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GError* error = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("qvl", &error);
        ASSERT_NE(loader, nullptr);
        size_t at = 0;
        bool refused = false;
        while (at < c.bytes.size() && !refused) {
            const size_t n = std::min<size_t>(997, c.bytes.size() - at);
            refused = !gdk_pixbuf_loader_write(loader, c.bytes.data() + at, n, &error);
            at += n;
        }
        ASSERT_TRUE(refused);
        EXPECT_GE(at, c.decidedAt);
        EXPECT_LT(at - 997, c.decidedAt);  // the write that held that byte
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
        EXPECT_NE(std::string(error->message).find(c.says), std::string::npos) << error->message;
        g_clear_error(&error);
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
}

TEST_F(PixbufLoad, AskedSizeIsHonoured) {
    GError* error = nullptr;
    // The scale is the smaller of 24/48 and 24/36, that is one half, so the width fills the box
    // and the height stays below it.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size((work / "layers.qvl").c_str(), 24, 24, &error);
    ASSERT_NE(pixbuf, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 24);  // aspect kept: 48 x 36 becomes 24 x 18
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 18);
    g_object_unref(pixbuf);
}

TEST_F(PixbufLoad, DamagedDocumentsGiveAGError) {
    for (const Damaged& d : damagedDocuments()) {
        SCOPED_TRACE(d.name);
        writeFile(work / d.name, d.bytes);
        // GLib requires the error pointer to be null when it is passed in, hence a new one for
        // each document.
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((work / d.name).c_str(), &error);
        EXPECT_EQ(pixbuf, nullptr);
        ASSERT_NE(error, nullptr);
        // An error code has a meaning only within its domain, so both are compared.
        EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
        const std::string message = error->message;
        EXPECT_NE(message.find(d.expected), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        g_error_free(error);
    }
}

TEST_F(PixbufLoad, ThumbnailerMakesAThumbnail) {
    if (!fs::exists(QVL_PIXBUF_THUMBNAILER))
        GTEST_SKIP() << "gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) is missing";
    const fs::path out = work / "thumbnail.png";
    const std::string uri = "file://" + (work / "sample.qvl").string();
    const int status =
        run({QVL_PIXBUF_THUMBNAILER, "-s", "32", uri, out.string()},
            {{"GDK_PIXBUF_MODULE_FILE", QVL_PIXBUF_CACHE}, {"XDG_DATA_HOME", QVL_PIXBUF_SHARE}},
            work / "thumbnailer.log", 60);
    ASSERT_EQ(status, 0) << std::string(
        reinterpret_cast<const char*>(readFile(work / "thumbnailer.log").data()));
    const Rgba thumb = toRgba(qvl::readPng(out));
    EXPECT_EQ(std::max(thumb.width, thumb.height), 32u);

    // The thumbnailer scales what gdk-pixbuf loads at that size.
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size((work / "sample.qvl").c_str(), 32, 32, &error);
    ASSERT_NE(pixbuf, nullptr) << error->message;
    const Rgba scaled = fromPixbuf(pixbuf);
    g_object_unref(pixbuf);
    // One step per channel is allowed between the picture scaled in the other process and the one
    // scaled here. The unscaled comparisons above allow none.
    EXPECT_LE(maxDifference(thumb, scaled), 1);
}

// Runs the thumbnailer on a file as a file manager does; its exit status and
// peak resident size (from wait4: an upper bound, as a new process starts
// from the size of the one that made it, this test, a few MiB).
std::pair<int, uint64_t> thumbnail(const fs::path& doc, const fs::path& png) {
    const Measured m = runMeasured(
        {QVL_PIXBUF_THUMBNAILER, "-s", "256", "file://" + doc.string(), png.string()}, png.string() + ".run");
    return {m.status, m.peakBytes};
}

// A preview value of 0 marks a document that must yield a picture; with another value both the
// thumbnailer and the load in this process must refuse it.
TEST_F(PixbufLoad, HostileDocumentsThumbnailCheaplyOrFailCleanly) {
    if (!fs::exists(QVL_PIXBUF_THUMBNAILER))
        GTEST_SKIP() << "gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) is missing";
    for (const HostileDocument& h : hostileDocuments()) {
        SCOPED_TRACE(h.name);
        const fs::path doc = work / (h.name + ".qvl");
        writeFile(doc, h.bytes);
        const auto [status, peak] = thumbnail(doc, work / (h.name + "-thumb.png"));
        std::printf("%-24s thumbnailer status %d, peak %.1f MiB\n", h.name.c_str(), status,
                    double(peak) / (1 << 20));
        EXPECT_EQ(status == 0, h.preview == 0);
        // A run that fails must not leave a PNG behind, and one that succeeds must have written
        // it.
        EXPECT_EQ(fs::exists(work / (h.name + "-thumb.png")), h.preview == 0);
        // 256 shifted left by 20 is 268435456 bytes, or 256 MiB. As the measured peak is an upper
        // bound, staying below the limit shows that the real use did too.
        EXPECT_LT(peak, uint64_t{256} << 20);

        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(doc.c_str(), 256, 256, &error);
        if (pixbuf != nullptr) {
            EXPECT_LE(std::max(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)), 256);
            g_object_unref(pixbuf);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(std::string(error->message).find('\n'), std::string::npos);
            g_error_free(error);
        }
        // The object may already be gone here, so the pointer is compared with null but not
        // followed.
        EXPECT_EQ(pixbuf != nullptr, h.preview == 0);
    }
}

}  // namespace
