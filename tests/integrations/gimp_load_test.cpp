// GIMP itself opens QVL documents through the file-qvl plug-in of the build
// tree: one headless gimp-console run (fresh HOME, a gimprc whose
// plug-in-path names the build tree's plug-in folder) loads every fixture
// with Script-Fu and reports what GIMP made of it; the tests then check the
// reports against the documents the writer was given, and the composites
// against `qvl flatten`.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "Support.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"
#include "support/HostileDocs.h"

namespace {

using namespace qvltest;

struct Probe {
    int x, y;
    std::vector<int> values;
};

struct GimpLayer {
    std::string name;
    int offsetX = 0, offsetY = 0, width = 0, height = 0;
    double opacity = 0;
    bool mask = false;
    std::vector<Probe> pixels, maskPixels;
};

struct GimpReport {
    std::string error;  // set when GIMP failed to load
    int width = 0, height = 0, baseType = -1, layerCount = -1;
    std::vector<GimpLayer> layers;  // bottom first
    int lines = 0;
};

GimpReport parseReport(const fs::path& path) {
    GimpReport r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        ++r.lines;
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "error") {
            r.error = line.substr(6);
        } else if (tag == "image") {
            s >> r.width >> r.height >> r.baseType >> r.layerCount;
        } else if (tag == "layer") {
            r.layers.emplace_back();
        } else if (tag == "name") {
            r.layers.back().name = line.substr(5);
        } else if (tag == "offsets") {
            s >> r.layers.back().offsetX >> r.layers.back().offsetY;
        } else if (tag == "size") {
            s >> r.layers.back().width >> r.layers.back().height;
        } else if (tag == "opacity") {
            s >> r.layers.back().opacity;
        } else if (tag == "mask") {
            int m = 0;
            s >> m;
            r.layers.back().mask = m != 0;
        } else if (tag == "pixel" || tag == "maskpixel") {
            Probe p;
            s >> p.x >> p.y;
            for (int v; s >> v;) p.values.push_back(v);
            (tag == "pixel" ? r.layers.back().pixels : r.layers.back().maskPixels).push_back(p);
        }
    }
    return r;
}

// GIMP keeps the mask of an 8-bit image in the perceptual (sRGB) encoding
// and composites with the linear value; the plug-in stores coverage, so what
// GIMP holds is the sRGB encoding of mask / 255.
int srgbEncoded(int coverage) {
    const double c = coverage / 255.0;
    const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return int(std::lround(e * 255));
}

constexpr int kGimpRgb = 0, kGimpGray = 1;

// A Scheme string literal.
std::string schemeString(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// One (qvl-dump ...) line: load `doc`, report to `stem`.txt, composite to `png`.
std::string dumpCall(const char* runMode, const fs::path& doc, const fs::path& stem, const fs::path& png) {
    return std::string("(qvl-dump ") + runMode + " " + schemeString(doc) + " " +
           schemeString(stem.string() + ".txt") + " " + schemeString(png) + ")\n";
}

struct Fixture {
    const char* name;
    qvl::DocumentPlan plan;
};

class GimpLoad : public ::testing::Test {
  protected:
    static inline fs::path work;
    static inline int status = -1;
    static inline std::string log;
    static inline std::vector<Fixture> fixtures;
    static inline std::vector<Damaged> damaged;
    static inline std::vector<HostileDocument> hostile;
    static inline uint64_t peakBytes = 0;  // the largest of GIMP and its plug-ins

    static void SetUpTestSuite() {
        work = freshDirectory(fs::path(QVL_TEST_WORK_DIR) / "gimp");
        fs::create_directories(work / "home");
        qvl::DocumentPlan noLayers;  // a canvas and nothing on it
        noLayers.canvasWidth = 10;
        noLayers.canvasHeight = 7;
        fixtures = {{"layers", rgbDocument()}, {"gray", grayDocument()}, {"no-layers", noLayers}};
        damaged = damagedDocuments();

        std::ofstream script(work / "run.scm");
        script << "(load " << schemeString(QVL_CHECKS_SCM) << ")\n";
        for (const Fixture& f : fixtures) {
            const fs::path doc = work / (std::string(f.name) + ".qvl");
            qvl::writeDocument(f.plan, doc);
            script << dumpCall("RUN-NONINTERACTIVE", doc, work / f.name,
                               work / (std::string(f.name) + "-gimp.png"));
        }
        // A layer without pixels (width 0), which the writer never makes.
        qvl::DocumentPlan empty;
        empty.canvasWidth = empty.canvasHeight = 8;
        empty.layers = {rgbDocument().layers[0], rgbDocument().layers[3]};
        empty.layers[0].width = empty.layers[0].height = 8;
        empty.layers[0].pixels.resize(8 * 8 * 3);
        empty.layers[1].name = "Nothing";
        Bytes emptyBytes = qvl::encodeDocument(empty);
        for (int k = 0; k < 4; ++k) emptyBytes[dataOffset(emptyBytes, 1) + 4 + size_t(k)] = 0;  // biWidth
        writeFile(work / "empty.qvl", emptyBytes);
        script << dumpCall("RUN-NONINTERACTIVE", work / "empty.qvl", work / "empty", work / "empty-gimp.png");

        fs::copy_file(QVL_SAMPLE_DOCUMENT, work / "sample.qvl");
        // As a person opens it: interactively, with progress.
        script << dumpCall("RUN-INTERACTIVE", work / "sample.qvl", work / "sample", work / "sample-gimp.png");

        for (const Damaged& d : damaged) {
            writeFile(work / d.name, d.bytes);
            script << dumpCall("RUN-NONINTERACTIVE", work / d.name, work / d.name, work / (d.name + ".png"));
        }
        hostile = hostileDocuments();
        for (const HostileDocument& h : hostile) {
            writeFile(work / (h.name + ".qvl"), h.bytes);
            script << dumpCall("RUN-NONINTERACTIVE", work / (h.name + ".qvl"), work / h.name,
                               work / (h.name + "-gimp.png"));
        }
        script.close();
        std::ofstream gimprc(work / "gimprc");
        gimprc << "(plug-in-path \"" << QVL_GIMP_PLUGIN_DIR << ":${gimp_plug_in_dir}/plug-ins\")\n";
        gimprc.close();

        const fs::path logPath = work / "gimp.log";
        status = run({QVL_GIMP_CONSOLE, "-i", "-d", "-f", "--gimprc=" + (work / "gimprc").string(), "-b",
                      "(load " + schemeString(work / "run.scm") + ")", "-b", "(gimp-quit 0)"},
                     {{"HOME", (work / "home").string()}, {"QVL_MODULE", ""}}, logPath, 240);
        const Bytes text = readFile(logPath);
        log.assign(text.begin(), text.end());
        // Every process this test started and waited for, GIMP's plug-ins
        // among them (GIMP waits for them): the largest peak of them all.
        struct rusage usage {};
        getrusage(RUSAGE_CHILDREN, &usage);
        peakBytes = uint64_t(usage.ru_maxrss) * 1024;
    }
};

TEST_F(GimpLoad, GimpRunsTheBatchWithoutAPluginCrash) {
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log.find("batch command experienced an execution error"), std::string::npos) << log;
    EXPECT_EQ(log.find("crashed"), std::string::npos) << log;
}

TEST_F(GimpLoad, LayerStackMatchesTheDocument) {
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const GimpReport r = parseReport(work / (std::string(f.name) + ".txt"));
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.width, int(f.plan.canvasWidth));
        EXPECT_EQ(r.height, int(f.plan.canvasHeight));
        EXPECT_EQ(r.baseType, f.plan.depth == 24 ? kGimpRgb : kGimpGray);
        ASSERT_EQ(r.layerCount, int(f.plan.layers.size()));
        ASSERT_EQ(r.layers.size(), f.plan.layers.size());
        for (size_t i = 0; i < f.plan.layers.size(); ++i) {
            const qvl::LayerPlan& want = f.plan.layers[i];
            const GimpLayer& got = r.layers[i];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(got.name, want.name);
            EXPECT_EQ(got.offsetX, want.left);
            EXPECT_EQ(got.offsetY, want.top);
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            // Percent in the file, 0..255 from the module, percent again in GIMP.
            const int stored = (want.opacityPercent * 255 + 50) / 100;
            EXPECT_NEAR(got.opacity, stored * 100.0 / 255.0, 1e-6);
            EXPECT_EQ(got.mask, want.mask.has_value());
        }
    }
}

TEST_F(GimpLoad, PixelsAndMasksArriveTopRowFirstInTheirPlanes) {
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const GimpReport r = parseReport(work / (std::string(f.name) + ".txt"));
        ASSERT_EQ(r.layers.size(), f.plan.layers.size());
        const int channels = f.plan.depth == 24 ? 3 : 1;
        for (size_t i = 0; i < f.plan.layers.size(); ++i) {
            const qvl::LayerPlan& want = f.plan.layers[i];
            const GimpLayer& got = r.layers[i];
            SCOPED_TRACE(want.name);
            ASSERT_EQ(got.pixels.size(), 5u);  // corners and centre
            for (const Probe& p : got.pixels) {
                const size_t at = size_t(p.y) * size_t(want.width) + size_t(p.x);
                ASSERT_EQ(p.values.size(), size_t(channels)) << p.x << "," << p.y;
                for (int c = 0; c < channels; ++c) {
                    // 24-bit layers give R, G, B; an 8-bit layer's value fills
                    // every channel; gray images take neutral RGB as it is.
                    const int expected =
                        want.bitCount == 24 ? want.pixels[at * 3 + size_t(c)] : want.pixels[at];
                    EXPECT_NEAR(p.values[size_t(c)], expected, want.bitCount == f.plan.depth ? 0 : 1)
                        << "pixel " << p.x << "," << p.y << " channel " << c;
                }
            }
            ASSERT_EQ(got.maskPixels.size(), want.mask ? 5u : 0u);
            for (const Probe& p : got.maskPixels) {
                const int coverage = (*want.mask)[size_t(p.y) * size_t(want.width) + size_t(p.x)];
                ASSERT_EQ(p.values.size(), 1u);
                EXPECT_NEAR(p.values[0], srgbEncoded(coverage), 1) << "mask " << p.x << "," << p.y;
            }
        }
    }
}

TEST_F(GimpLoad, LayerWithoutPixelsKeepsItsPlaceAsOneClearPixel) {
    const GimpReport r = parseReport(work / "empty.txt");
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.layers.size(), 2u);
    const GimpLayer& got = r.layers[1];
    EXPECT_EQ(got.name, "Nothing");
    EXPECT_EQ(got.offsetX, -3);
    EXPECT_EQ(got.offsetY, -2);
    EXPECT_EQ(got.width, 1);
    EXPECT_EQ(got.height, 1);
    ASSERT_FALSE(got.pixels.empty());
    EXPECT_EQ(got.pixels[0].values.back(), 0);  // alpha
}

// The sample document as a person opens it: the layers the module gives.
TEST_F(GimpLoad, SampleOpensWithTheModulesLayers) {
    const GimpReport r = parseReport(work / "sample.txt");
    ASSERT_EQ(r.error, "");
    const qvl::Module module(QVL_MODULE_PATH);
    qvl::FileStream stream(work / "sample.qvl");
    qvl::Document doc(module, stream);
    EXPECT_EQ(r.width, int(doc.image().width));
    EXPECT_EQ(r.height, int(doc.image().height));
    const std::vector<qvl::LayerDesc> layers = doc.layers();
    ASSERT_EQ(r.layers.size(), layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        SCOPED_TRACE(layers[i].name);
        EXPECT_EQ(r.layers[i].name, layers[i].name);
        EXPECT_EQ(r.layers[i].offsetX, layers[i].left);
        EXPECT_EQ(r.layers[i].offsetY, layers[i].top);
        EXPECT_EQ(r.layers[i].width, layers[i].width());
        EXPECT_EQ(r.layers[i].height, layers[i].height());
        EXPECT_NEAR(r.layers[i].opacity, layers[i].opacity * 100.0 / 255.0, 1e-6);
        EXPECT_EQ(r.layers[i].mask, layers[i].hasMask);
    }
}

TEST_F(GimpLoad, CompositeMatchesQvlFlatten) {
    std::vector<std::string> names;
    for (const Fixture& f : fixtures) names.push_back(f.name);
    names.push_back("empty");
    names.push_back("sample");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path gimpPng = work / (name + "-gimp.png");
        ASSERT_TRUE(fs::exists(gimpPng));
        const Rgba gimp = toRgba(qvl::readPng(gimpPng));
        const Rgba flat = qvlFlatten(work / (name + ".qvl"), work / (name + "-qvl.png"));
        EXPECT_EQ(gimp.width, flat.width);
        EXPECT_EQ(gimp.height, flat.height);
        // GIMP's mask keeps 8 bits in another encoding: a step or two.
        EXPECT_LE(maxDifference(gimp, flat), 2);
    }
}

TEST_F(GimpLoad, DamagedDocumentsGiveAOneLineLoadError) {
    for (const Damaged& d : damaged) {
        SCOPED_TRACE(d.name);
        const GimpReport r = parseReport(work / (d.name + ".txt"));
        EXPECT_EQ(r.lines, 1);
        EXPECT_EQ(r.layerCount, -1);
        // Script-Fu's own prefix, then the plug-in's message naming the file.
        EXPECT_NE(r.error.find("gimp-file-load failed: " + (work / d.name).string() + ": "),
                  std::string::npos)
            << r.error;
        EXPECT_NE(r.error.find(d.expected), std::string::npos) << r.error;
        EXPECT_FALSE(fs::exists(work / (d.name + ".png")));
    }
}

TEST_F(GimpLoad, HostileDocumentsLoadOrFailWithOneLineAndCostLittle) {
    for (const HostileDocument& h : hostile) {
        SCOPED_TRACE(h.name);
        const GimpReport r = parseReport(work / (h.name + ".txt"));
        if (r.error.empty()) {
            EXPECT_GE(r.layerCount, 0);
        } else {
            EXPECT_EQ(r.lines, 1);
            EXPECT_NE(r.error.find((work / (h.name + ".qvl")).string() + ": "), std::string::npos) << r.error;
        }
    }
    // An upper bound: GIMP itself is the largest of them.
    std::printf("largest peak of GIMP and its plug-ins over the batch: %.1f MiB\n",
                double(peakBytes) / (1 << 20));
    EXPECT_LT(peakBytes, uint64_t{1} << 30);
}

}  // namespace
