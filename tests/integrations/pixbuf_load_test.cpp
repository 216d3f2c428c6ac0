// gdk-pixbuf itself opens QVL documents through the build tree's loader:
// GDK_PIXBUF_MODULE_FILE names the build tree's loaders cache and
// XDG_DATA_HOME its MIME database (gdk-pixbuf picks a loader by the MIME type
// of *.qvl). What it delivers must be `qvl flatten`'s picture; a damaged file
// must give a GError. gdk-pixbuf-thumbnailer runs with the same setup.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "Support.h"
#include "support/ChildProcess.h"
#include "support/HostileDocs.h"

namespace {

using namespace qvltest;

Rgba fromPixbuf(GdkPixbuf* pixbuf) {
    Rgba out;
    out.width = uint32_t(gdk_pixbuf_get_width(pixbuf));
    out.height = uint32_t(gdk_pixbuf_get_height(pixbuf));
    const int n = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x) {
            const guchar* p = px + size_t(y) * size_t(stride) + size_t(x) * size_t(n);
            out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], uint8_t(n == 4 ? p[3] : 255)});
        }
    return out;
}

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
    }
};

TEST_F(PixbufLoad, LoaderIsRegisteredForTheQvlType) {
    GdkPixbufFormat* qvlFormat = nullptr;
    GSList* formats = gdk_pixbuf_get_formats();
    for (GSList* f = formats; f != nullptr; f = f->next) {
        gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
        if (g_strcmp0(name, "qvl") == 0) qvlFormat = static_cast<GdkPixbufFormat*>(f->data);
        g_free(name);
    }
    g_slist_free(formats);
    ASSERT_NE(qvlFormat, nullptr);
    gchar** mimes = gdk_pixbuf_format_get_mime_types(qvlFormat);
    gchar** extensions = gdk_pixbuf_format_get_extensions(qvlFormat);
    EXPECT_STREQ(mimes[0], "image/x-qvl");
    EXPECT_STREQ(extensions[0], "qvl");
    g_strfreev(mimes);
    g_strfreev(extensions);

    int width = 0, height = 0;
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
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
        const Rgba got = fromPixbuf(pixbuf);
        g_object_unref(pixbuf);
        const Rgba flat = qvlFlatten(work / doc, work / (doc + "-qvl.png"));
        EXPECT_EQ(got.width, flat.width);
        EXPECT_EQ(got.height, flat.height);
        EXPECT_EQ(maxDifference(got, flat), 0);  // the same composite, exactly
    }
}

// A file is read in place: a document beyond what the incremental way keeps
// in memory (16 MiB) opens with no folder for temporary files at all, where
// gathering it through the incremental loader needs one.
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
    EXPECT_FALSE(written);  // the incremental way gathers it in a temporary file
    if (gathered != nullptr) g_error_free(gathered);
}

TEST_F(PixbufLoad, IncrementalLoaderInSmallPiecesGivesTheSamePicture) {
    const Bytes bytes = readFile(work / "layers.qvl");
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("qvl", &error);
    ASSERT_NE(loader, nullptr) << (error != nullptr ? error->message : "");
    for (size_t at = 0; at < bytes.size(); at += 997) {
        const size_t n = std::min<size_t>(997, bytes.size() - at);
        ASSERT_TRUE(gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &error)) << error->message;
    }
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << error->message;
    const Rgba got = fromPixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
    g_object_unref(loader);
    EXPECT_EQ(maxDifference(got, qvlFlatten(work / "layers.qvl", work / "pieces-qvl.png")), 0);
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
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((work / d.name).c_str(), &error);
        EXPECT_EQ(pixbuf, nullptr);
        ASSERT_NE(error, nullptr);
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
        EXPECT_EQ(fs::exists(work / (h.name + "-thumb.png")), h.preview == 0);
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
        EXPECT_EQ(pixbuf != nullptr, h.preview == 0);
    }
}

}  // namespace
