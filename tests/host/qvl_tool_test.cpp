// The qvl tool as people run it: the built binary, beside the built module,
// on files in a temporary directory.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "ToolRun.h"
#include "Verbs.h"
#include "host/png/Png.h"
#include "support/DocBuilder.h"

namespace {

using namespace hosttest;

using Result = ToolResult;

// Runs the built tool once through runTool and hands back its exit status, standard output and
// standard error. env is an assignment such as QVL_MODULE=/some/path for that run; most tests
// leave it out.
Result qvl(const std::vector<std::string>& args, const std::string& env = "") { return runTool(args, env); }

// Builds interleaved pixels row by row from the top, the order in which the tests index them.
// Values depend only on position, channel and seed, so a second call with the same arguments gives
// the same image to compare against.
qvl::PngImage image(uint32_t w, uint32_t h, int channels, int seed) {
    qvl::PngImage img{w, h, channels, {}};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // With 2 or 4 channels the last one is alpha: gray plus alpha, or RGB plus alpha.
                // Images with 1 or 3 channels have none.
                const bool alpha = channels == 2 || channels == 4 ? c == channels - 1 : false;
                // Column 0 is fully opaque and the other columns vary, so the alpha is not
                // uniform: with seed 2 the pixel at x 1, y 0 gets 72. Both formulas wrap modulo
                // 256.
                img.pixels.push_back(alpha
                                         ? static_cast<uint8_t>(x == 0 ? 255 : (x * 70 + y * 30 + seed) % 256)
                                         : static_cast<uint8_t>(seed * 31 + y * 17 + x * 9 + c * 80));
            }
    return img;
}

// The head of a PNG that claims w x h RGB pixels: signature and IHDR only.
Bytes pngHead(uint32_t w, uint32_t h) {
    // Eight signature bytes, then the big-endian length of the IHDR data: 13 is two 4-byte sizes
    // and five single-byte fields. The chunk type and the checksum are not counted in it.
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
    Bytes chunk = {'I', 'H', 'D', 'R'};
    // PNG stores integers with the highest byte first, hence the shifts by 24, 16, 8 and 0: 20000
    // becomes 00 00 4E 20.
    for (uint32_t v : {w, h})
        for (int k = 3; k >= 0; --k) chunk.push_back(static_cast<uint8_t>(v >> (8 * k)));
    // Bit depth 8 and colour type 2 (RGB), then compression, filter and interlace methods, all 0.
    chunk.insert(chunk.end(), {8, 2, 0, 0, 0});
    // The checksum must be right, or a reader could refuse the file as corrupt before it ever
    // considers the claimed size, which is what the huge.png case is about. It covers the chunk
    // type and data, not the length.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t c : chunk) {
        crc ^= c;
        // CRC-32 one bit at a time, lowest bit first. 0 - (crc & 1) is all ones when the low bit
        // is set and zero otherwise, so the polynomial is applied only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    b.insert(b.end(), chunk.begin(), chunk.end());
    for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    return b;
}

// The tests compare this listing with lists in name order, and one uses the position in it as the
// layer index.
std::vector<std::string> files(const fs::path& dir) { return filesIn(dir); }

TEST(QvlTool, HelpAndVersionExitWithZero) {
    Result help = qvl({"flatten", "--help"});
    EXPECT_EQ(help.status, 0);
    // These two phrases are pinned because they tell the user how flatten combines layers and what
    // it leaves out of account; rewording the help text means changing them here too.
    EXPECT_NE(help.out.find("plain \"over\""), std::string::npos);
    EXPECT_NE(help.out.find("the layer property is not interpreted"), std::string::npos);
    for (const char* verb : {"show", "check", "export", "flatten", "create"}) {
        Result r = qvl({verb, "--help"});
        EXPECT_EQ(r.status, 0) << verb;
        // rfind with position 0 can match only at the very start, so this is a "begins with" test.
        // The same form is used for the error messages further down.
        EXPECT_EQ(r.out.rfind(std::string("Usage: qvl ") + verb, 0), 0u) << verb;
    }
    Result version = qvl({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("qvl ") + qvl::tool::kVersion + "\n");
}

// One layer of the round trip: the PNG and options given to create, and beside them what export
// and show must report for it.
struct Source {
    const char* file;
    qvl::PngImage png;
    int x, y, opacity;
    const char* name;  // nullptr: the default, the file's stem
    // Channel count of the PNG that export writes. It differs from png.channels only for
    // opaque.png, which goes in with 4 and comes back with 3.
    int exportedChannels;
    // Whether the layer is expected to store a mask, which show counts as one more plane.
    bool mask;
};

// The rows cover 1 to 4 channels plus an alpha channel that is opaque throughout, positions left
// of and above the canvas, opacity at both ends of the range, and names with a space, with a
// non-ASCII letter and left to the default. The list is built anew on each call, and the test
// relies on the calls agreeing.
std::vector<Source> sources() {
    qvl::PngImage opaque = image(4, 2, 4, 5);
    // Alpha is byte 3 of each 4-byte pixel. Setting them all to 255 makes the channel carry no
    // information, the case in which create should store no mask.
    for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
    return {
        {"rgb.png", image(7, 5, 3, 1), 1, 2, 40, "Back ground", 3, false},
        {"rgba.png", image(6, 4, 4, 2), -2, 5, 100, nullptr, 4, true},
        {"gray.png", image(5, 3, 1, 3), 12, -1, 0, "Gr\xC3\xA4y", 1, false},
        {"graya.png", image(3, 3, 2, 4), 18, 8, 77, nullptr, 2, true},
        {"opaque.png", opaque, 0, 0, 100, nullptr, 3, false},
    };
}

TEST(QvlTool, CreateThenExportGivesBackThePixelsAndAlpha) {
    const fs::path dir = freshDir();
    std::vector<std::string> args = {"create", (dir / "made.qvl").string(), "--canvas", "20x10"};
    for (const Source& s : sources()) {
        qvl::writePng(dir / s.file, s.png);
        // The options that describe a layer come after its --layer, so each group has to stay
        // together and in this order.
        args.insert(args.end(), {"--layer", (dir / s.file).string(), "--at",
                                 std::to_string(s.x) + "," + std::to_string(s.y), "--opacity",
                                 std::to_string(s.opacity)});
        if (s.name) args.insert(args.end(), {"--name", s.name});
    }
    // Being last on the command line, this belongs to the fifth layer alone; the propertyHex check
    // below expects zero for the other four.
    args.insert(args.end(), {"--property", "0xCAFE0001"});
    Result made = qvl(args);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");

    Result exported = qvl({"export", (dir / "made.qvl").string(), (dir / "out").string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // The summary of a successful export goes to standard error, which leaves standard output free
    // for data.
    EXPECT_EQ(exported.err, "qvl: " + (dir / "made.qvl").string() + ": wrote 5 layers and document.json to " +
                                (dir / "out").string() + " (00-Back_ground.png ... 04-opaque.png)\n");
    // The index has two digits, so name order is layer order. The space becomes an underscore, and
    // the two UTF-8 bytes of the a-umlaut become a single one.
    EXPECT_EQ(files(dir / "out"),
              (std::vector<std::string>{"00-Back_ground.png", "01-rgba.png", "02-Gr_y.png", "03-graya.png",
                                        "04-opaque.png", "document.json"}));
    // names[i] belongs to layer i because the numbered files sort before document.json, which
    // takes the last place and is not reached by the loop.
    const auto names = files(dir / "out");
    const auto src = sources();
    for (size_t i = 0; i < src.size(); ++i) {
        qvl::PngImage back = qvl::readPng(dir / "out" / names[i]);
        SCOPED_TRACE(src[i].file);
        EXPECT_EQ(back.width, src[i].png.width);
        EXPECT_EQ(back.height, src[i].png.height);
        // Fatal, unlike the size checks, because the expected bytes below are chosen by the
        // channel count.
        ASSERT_EQ(back.channels, src[i].exportedChannels);
        Bytes expect = src[i].png.pixels;
        if (src[i].png.channels == 4 && back.channels == 3) {  // an opaque alpha gives no mask
            expect.clear();
            for (size_t k = 0; k < src[i].png.pixels.size(); ++k)
                if (k % 4 != 3) expect.push_back(src[i].png.pixels[k]);
        }
        // Exact equality: neither the position outside the canvas nor the opacity may change the
        // stored pixels. The gray layer with opacity 0 must come back whole too.
        EXPECT_EQ(back.pixels, expect);
    }

    Result one = qvl({"export", (dir / "made.qvl").string(), "--layer", "1", (dir / "one.png").string()});
    ASSERT_EQ(one.status, 0) << one.err;
    // Layer 1 has a varying alpha, so this also shows that colours come back as they went in, not
    // multiplied by alpha. With --layer the last argument is a file, not a folder.
    EXPECT_EQ(qvl::readPng(dir / "one.png").pixels, src[1].png.pixels);

    // show --json describes what was made.
    Result shown = qvl({"show", (dir / "made.qvl").string(), "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto j = nlohmann::json::parse(shown.out);
    EXPECT_EQ(j["canvas"]["width"], 20);
    EXPECT_EQ(j["canvas"]["height"], 10);
    // The document is 24-bit with 3 channels although two of its layers are gray; the kind is
    // recorded for each layer.
    EXPECT_EQ(j["depth"], 24);
    EXPECT_EQ(j["channels"], 3);
    EXPECT_EQ(j["layerCount"], 5);
    ASSERT_EQ(j["layers"].size(), 5u);
    // Used only where a source has no name of its own; entries 0 and 2 just keep the indexes
    // aligned.
    const char* defaultNames[] = {"", "rgba", "", "graya", "opaque"};
    for (size_t i = 0; i < src.size(); ++i) {
        const auto& l = j["layers"][i];
        const Source& s = src[i];
        SCOPED_TRACE(s.file);
        EXPECT_EQ(l["index"], i);
        EXPECT_EQ(l["name"], s.name ? s.name : defaultNames[i]);
        EXPECT_EQ(l["bounds"]["left"], s.x);
        EXPECT_EQ(l["bounds"]["top"], s.y);
        // right and bottom are exclusive: the first layer starts at 1, is 7 wide and ends at 8.
        // They may lie beyond the canvas, as for graya.png, which runs from 18 to 21 on a canvas
        // 20 wide.
        EXPECT_EQ(l["bounds"]["right"], s.x + int(s.png.width));
        EXPECT_EQ(l["bounds"]["bottom"], s.y + int(s.png.height));
        EXPECT_EQ(l["width"], s.png.width);
        EXPECT_EQ(l["height"], s.png.height);
        EXPECT_EQ(l["kind"], s.png.channels >= 3 ? "rgb" : "gray");
        // Colour planes plus one for the mask: rgba.png has 4, graya.png 2, and opaque.png 3 since
        // its alpha is dropped.
        EXPECT_EQ(l["planes"], (s.png.channels >= 3 ? 3 : 1) + (s.mask ? 1 : 0));
        EXPECT_EQ(l["mask"], s.mask);
        // Percent is stored on a scale of 0 to 255, rounded to nearest by the added 50: 40 gives
        // 10250 / 100 = 102, and 77 gives 19685 / 100 = 196.
        EXPECT_EQ(l["opacity"], (s.opacity * 255 + 50) / 100);
        EXPECT_EQ(l["opacityPercent"], s.opacity);
        EXPECT_EQ(l["propertyHex"], i == 4 ? "0xCAFE0001" : "0x00000000");
    }

    // The table shows the same, one line per layer after two header lines.
    Result table = qvl({"show", (dir / "made.qvl").string()});
    ASSERT_EQ(table.status, 0);
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 2 + 5);
    EXPECT_NE(table.out.find("canvas 20x10, 24-bit, 3 channels, 5 layers"), std::string::npos);
    // The table prints the name unchanged; only file names have the letter replaced.
    EXPECT_NE(table.out.find("Gr\xC3\xA4y"), std::string::npos);
    // Stored value and percent of graya.png, the layer made with opacity 77.
    EXPECT_NE(table.out.find("196 (77%)"), std::string::npos);
    EXPECT_NE(table.out.find("0xCAFE0001"), std::string::npos);
}

TEST(QvlTool, CreateWithDepth8StoresEveryLayerAsGray) {
    const fs::path dir = freshDir();
    qvl::PngImage rgb = image(4, 3, 3, 9);
    qvl::writePng(dir / "rgb.png", rgb);
    ASSERT_EQ(qvl({"create", (dir / "g.qvl").string(), "--depth", "8", "--layer", (dir / "rgb.png").string()})
                  .status,
              0);
    auto j = nlohmann::json::parse(qvl({"show", (dir / "g.qvl").string(), "--json"}).out);
    EXPECT_EQ(j["depth"], 8);
    EXPECT_EQ(j["channels"], 1);
    EXPECT_EQ(j["canvas"]["width"], 4);  // the canvas defaults to what the layers need
    EXPECT_EQ(j["layers"][0]["kind"], "gray");
    ASSERT_EQ(qvl({"export", (dir / "g.qvl").string(), "--layer", "0", (dir / "g.png").string()}).status, 0);
    qvl::PngImage back = qvl::readPng(dir / "g.png");
    ASSERT_EQ(back.channels, 1);
    for (size_t i = 0; i < back.pixels.size(); ++i) {
        // The source has three bytes for each gray byte, so pixel i starts at 3 * i.
        const uint8_t* s = &rgb.pixels[3 * i];
        // Weighted gray in thousandths, rounded to nearest by the added 500. The first pixel is
        // 23, 103, 183: 6877 + 60461 + 20862 + 500 = 88700, which gives 88. The comparison is
        // exact, so a change of weights or rounding in the tool shows up here.
        EXPECT_EQ(back.pixels[i], (299 * s[0] + 587 * s[1] + 114 * s[2] + 500) / 1000) << i;
    }
}

// Flattens a small document with the tool and compares it with referenceComposite, once on a
// transparent canvas and once on a background colour. The layers are placed so that clipping,
// opacity, masks and uncovered canvas all come into play.
TEST(QvlTool, FlattenMatchesACompositeComputedHere) {
    const fs::path dir = freshDir();
    qvl::DocumentPlan doc;
    doc.canvasWidth = 11;
    doc.canvasHeight = 9;
    doc.layers = {patternLayer(24, 8, 6, 1, false), patternLayer(8, 6, 5, 2, true),
                  patternLayer(24, 7, 7, 3, true), patternLayer(24, 3, 3, 4, true)};
    doc.layers[0].left = 1;  // does not cover the whole canvas: transparent at the edges
    doc.layers[0].top = 1;
    doc.layers[1].left = -3;  // clipped on the left
    doc.layers[1].top = 5;    // and at the bottom
    doc.layers[1].opacityPercent = 50;
    doc.layers[2].left = 6;  // clipped on the right and at the top
    doc.layers[2].top = -2;
    doc.layers[2].opacityPercent = 70;
    doc.layers[3].left = 20;  // entirely off the canvas
    qvl::writeDocument(doc, dir / "small.qvl");

    Result r = qvl({"flatten", (dir / "small.qvl").string(), (dir / "flat.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    qvl::PngImage flat = qvl::readPng(dir / "flat.png");
    ASSERT_EQ(flat.channels, 4);
    // One step of difference per byte is allowed, as two ways of compositing can round
    // differently.
    EXPECT_LE(maxDifference(flat.pixels, referenceComposite(doc, nullptr)), 1);
    // Byte 3 is the alpha of the top left pixel. Layer 0 starts at 1,1, layer 1 lower down, and
    // layers 2 and 3 further right, so nothing reaches it.
    EXPECT_EQ(flat.pixels[3], 0);  // the corner no layer covers stays transparent

    r = qvl(
        {"flatten", (dir / "small.qvl").string(), (dir / "flat-bg.png").string(), "--background", "#3366CC"});
    ASSERT_EQ(r.status, 0) << r.err;
    qvl::PngImage onBackground = qvl::readPng(dir / "flat-bg.png");
    ASSERT_EQ(onBackground.channels, 3);
    // The same colour as #3366CC on the command line, as red, green and blue.
    const int bg[3] = {0x33, 0x66, 0xCC};
    Bytes expect;
    Bytes rgba = referenceComposite(doc, bg);
    // On a background the tool writes 3 channels, while the reference has 4 bytes per pixel, so
    // its alpha is dropped before comparing.
    for (size_t k = 0; k < rgba.size(); ++k)
        if (k % 4 != 3) expect.push_back(rgba[k]);
    EXPECT_LE(maxDifference(onBackground.pixels, expect), 1);
    // The uncovered corner must be exactly the background's red, with no tolerance.
    EXPECT_EQ(onBackground.pixels[0], 0x33);
}

// Layer names come from the document, yet they end up in paths. The first part checks the name
// function by itself, the second that a real export creates files nowhere but in its own folder.
TEST(QvlTool, ExportFileNamesCannotBeSteeredByTheDocument) {
    struct Case {
        int index;
        std::string name;
        // nullptr when only the length and the absence of a slash are checked, as for the name of
        // 80 characters.
        const char* file;
    } cases[] = {
        {0, "../../escape", "00-escape.png"},
        {1, "/etc/passwd", "01-etc_passwd.png"},
        {2, "..", "02-layer.png"},
        {3, "", "03-layer.png"},
        {4, "a\\b:c*d?e", "04-a_b_c_d_e.png"},
        {5, ".hidden", "05-hidden.png"},
        {6, "Mist (gray)", "06-Mist_gray.png"},
        {31, "\xC3\xA9t\xC3\xA9", "31-t.png"},
        {7, std::string(80, 'x'), nullptr},
    };
    for (const Case& c : cases) {
        std::string got = qvl::tool::layerFileName(c.index, c.name);
        if (c.file) {
            EXPECT_EQ(got, c.file) << c.name;
        }
        // Two digits and a dash, at most 48 characters from the name, and ".png": 55 in all.
        EXPECT_LE(got.size(), 3 + 48 + 4u);
        EXPECT_EQ(got.find('/'), std::string::npos);
    }

    // End to end: every file lands inside the output directory.
    const fs::path dir = freshDir();
    qvl::DocumentPlan doc;
    doc.canvasWidth = 4;
    doc.canvasHeight = 4;
    // A relative path that climbs two levels, an absolute path, and a name made of dots alone,
    // which falls back to "layer".
    for (const char* name : {"../../escape", "/tmp/abs", ".."}) {
        doc.layers.push_back(patternLayer(8, 2, 2, 1, false));
        doc.layers.back().name = name;
    }
    qvl::writeDocument(doc, dir / "names.qvl");
    // The output folder sits two levels below a, so a name that climbed would leave its file in a
    // or a/b, where the listings below would show it. export creates the last folder, out, itself.
    fs::create_directories(dir / "a" / "b");
    ASSERT_EQ(qvl({"export", (dir / "names.qvl").string(), (dir / "a" / "b" / "out").string()}).status, 0);
    EXPECT_EQ(files(dir / "a" / "b" / "out"),
              (std::vector<std::string>{"00-escape.png", "01-tmp_abs.png", "02-layer.png", "document.json"}));
    EXPECT_EQ(files(dir / "a"), std::vector<std::string>{"b"});
    EXPECT_EQ(files(dir / "a" / "b"), std::vector<std::string>{"out"});
}

TEST(QvlTool, FindsTheModuleBesideItselfUnlessToldOtherwise) {
    EXPECT_EQ(qvl({"show", QVL_SAMPLE_PATH}).status, 0);  // beside the tool in the build tree
    Result env = qvl({"show", QVL_SAMPLE_PATH}, "QVL_MODULE=/nowhere/kivQvlv1.fll");
    // The sample shown without trouble a moment ago fails now, so the variable takes precedence
    // over the module beside the tool and there is no falling back to that one.
    EXPECT_EQ(env.status, 1);  // a module that cannot be loaded: a general failure
    EXPECT_EQ(env.err.rfind("qvl: /nowhere/kivQvlv1.fll: cannot load module", 0), 0u) << env.err;
    // The variable still names a file that cannot be loaded; success shows that --module takes
    // precedence over it.
    Result given =
        qvl({"--module", QVL_MODULE_PATH, "show", QVL_SAMPLE_PATH}, "QVL_MODULE=/nowhere/kivQvlv1.fll");
    EXPECT_EQ(given.status, 0) << given.err;
}

// Each kind of failure exits with its own status (the table in qvl --help),
// says what is wrong on one line naming the file or the option, and leaves
// nothing behind.
TEST(QvlTool, EveryErrorHasItsStatusAndOneLineAndLeavesNoOutput) {
    const fs::path dir = freshDir();
    const std::string d = dir.string() + "/";
    const Bytes sample = readBytes(QVL_SAMPLE_PATH);
    writeBytes(dir / "text.qvl", Bytes(20000, 'x'));
    writeBytes(dir / "cut.qvl", Bytes(sample.begin(), sample.end() - 5000));  // the last layer cut short
    writeBytes(dir / "notpng.png", Bytes(100, 'p'));
    writeBytes(dir / "huge.png", pngHead(20000, 20000));  // a few bytes that claim 400 million pixels
    fs::create_directory(dir / "adir");
    // Stands for a file the user already has. Runs that are given it as their output must fail and
    // leave these three bytes alone, which is checked after the loop.
    writeBytes(dir / "good.png", {1, 2, 3});
    qvl::writePng(dir / "ok.png", image(2, 2, 3, 1));
    const std::string s = QVL_SAMPLE_PATH;
    // The exit statuses scripts can rely on; changing one breaks callers, not just this test.
    constexpr int kSuccess = 0, kFailure = 1, kUsage = 2, kNotDocument = 3, kDamaged = 4, kLimit = 5,
                  kOutput = 6;
    struct Case {
        std::vector<std::string> args;
        int status;
        // The start of the message after "qvl: ". Only this much is compared, so a row may stop
        // before details that can vary.
        std::string says;
        std::string mustNotExist;  // "" when nothing to check
    } cases[] = {
        // an input that cannot be read: a general failure, as cp and cat have it
        {{"show", d + "missing.qvl"},
         kFailure,
         d + "missing.qvl: cannot open: No such file or directory",
         ""},
        {{"flatten", d + "missing.qvl", d + "o1.png"},
         kFailure,
         d + "missing.qvl: cannot open",
         d + "o1.png"},
        {{"show", d + "adir"}, kFailure, d + "adir: is a directory, not a document", ""},
        {{"create", d + "o6.qvl", "--layer", d + "notpng.png"},
         kFailure,
         d + "notpng.png: not a readable PNG",
         d + "o6.qvl"},
        {{"create", d + "o7.qvl", "--layer", d + "missing.png"},
         kFailure,
         d + "missing.png: cannot open",
         d + "o7.qvl"},
        {{"--module", d + "text.qvl", "show", s}, kFailure, d + "text.qvl: cannot load module", ""},
        // not a document
        {{"flatten", d + "text.qvl", d + "o2.png"},
         kNotDocument,
         d + "text.qvl: not a QVL document",
         d + "o2.png"},
        {{"show", d + "text.qvl"}, kNotDocument, d + "text.qvl: not a QVL document", ""},
        // damaged
        {{"flatten", d + "cut.qvl", d + "o3.png"}, kDamaged, d + "cut.qvl: damaged document: ", d + "o3.png"},
        {{"export", d + "cut.qvl", d + "o4"}, kDamaged, d + "cut.qvl: damaged document: ", d + "o4"},
        {{"export", d + "cut.qvl", "--layer", "4", d + "o5.png"},
         kDamaged,
         d + "cut.qvl: damaged document",
         d + "o5.png"},
        {{"flatten", d + "cut.qvl", d + "good.png"}, kDamaged, d + "cut.qvl: damaged document", ""},
        // a limit
        {{"create", d + "o7b.qvl", "--layer", d + "huge.png"},
         kLimit,
         d + "huge.png: is 20000x20000, more pixels than qvl reads from one PNG",
         d + "o7b.qvl"},
        {{"--max-pixels", "1000", "flatten", s, d + "o7c.png"},
         kLimit,
         s + ": the flattened canvas",
         d + "o7c.png"},
        {{"show", s, "--max-memory", "1K", "--layer", "0"}, kSuccess, "", ""},
        {{"export", s, "--layer", "0", d + "o7d.png", "--max-memory", "1K"}, kLimit, s + ": ", d + "o7d.png"},
        // an output that cannot be written
        {{"flatten", s, d + "no/such/dir/o.png"},
         kOutput,
         d + "no/such/dir/o.png: cannot create: No such file or directory",
         ""},
        {{"export", s, d + "no/such/dir"}, kOutput, d + "no/such/dir: cannot create directory", ""},
        {{"create", d + "no/o.qvl", "--layer", d + "ok.png"}, kOutput, d + "no/o.qvl: cannot create", ""},
        // bad arguments
        {{"frobnicate"}, kUsage, "unknown command 'frobnicate' (see qvl --help)", ""},
        {{"--frobnicate"}, kUsage, "unknown option '--frobnicate' (see qvl --help)", ""},
        {{"--json", "show", s},
         kUsage,
         "--json is an option of a command: give it after the command, as in qvl show",
         ""},
        {{"show"}, kUsage, "show: missing FILE (see qvl show --help)", ""},
        {{"show", s, "--frobnicate"},
         kUsage,
         "show: unknown option '--frobnicate' (see qvl show --help)",
         ""},
        {{"show", s, "--json=yes"}, kUsage, "show: --json takes no value", ""},
        {{"show", "-", "-"}, kUsage, "show: - (standard input) is given more than once", ""},
        {{"flatten", s}, kUsage, "flatten: needs FILE and OUT.png", ""},
        {{"flatten", s, d + "o8.png", "--background", "#12345"},
         kUsage,
         "flatten: --background '#12345' is not a colour",
         d + "o8.png"},
        {{"flatten", s, d + "o9.png", "--background"},
         kUsage,
         "flatten: --background needs a value (COLOUR)",
         d + "o9.png"},
        {{"flatten", s, d + "o9b.jpg"},
         kUsage,
         "flatten: the output " + d + "o9b.jpg does not end in .png",
         d + "o9b.jpg"},
        {{"export", s, "--layer", "9", d + "o10.png"},
         kUsage,
         s + ": --layer 9: there is no layer 9; its layers are 0 Sky, 1 Sun, 2 Hills",
         d + "o10.png"},
        {{"export", s, "--layer", "one", d + "o11.png"},
         kUsage,
         s + ": --layer one: no layer has that name or a name that begins with it",
         d + "o11.png"},
        {{"export", s, d + "good.png"}, kUsage, "export: " + d + "good.png is a PNG file name", ""},
        {{"export", s, "--layer", "1-3", d + "o11b.png"},
         kUsage,
         "export: --layer 1-3 chooses 3 layers",
         d + "o11b.png"},
        {{"create", d + "o12.qvl"}, kUsage, "create: needs at least one --layer FILE.png", d + "o12.qvl"},
        {{"create", d + "o13.qvl", "--at", "1,2"},
         kUsage,
         "create: --at must follow the --layer it belongs to",
         d + "o13.qvl"},
        {{"create", d + "o14.qvl", "--canvas", "0x5", "--layer", d + "x.png"},
         kUsage,
         "create: --canvas '0' is not a whole number",
         d + "o14.qvl"},
        {{"create", d + "o15.qvl", "--layer", d + "x.png", "--opacity", "150"},
         kUsage,
         "create: --opacity '150' is not a whole number from 0 to 100",
         d + "o15.qvl"},
        {{"create", d + "o16.qvl", "--depth", "16", "--layer", d + "x.png"},
         kUsage,
         "create: --depth must be 8 or 24",
         d + "o16.qvl"},
        {{"--module"}, kUsage, "--module needs a value", ""},
        {{"--quiet", "show", s, "--verbose"}, kUsage, "--quiet and --verbose contradict each other", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandText(c.args));
        Result r = qvl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The one row that succeeds shows a layer under a memory limit that makes export fail. It
        // has a result to print, so the checks for silence and a single error line do not apply.
        if (c.status == kSuccess) continue;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("qvl: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.errLines(), 1) << r.err;
        if (!c.mustNotExist.empty()) {
            EXPECT_FALSE(fs::exists(c.mustNotExist));
        }
    }
    // qvl alone is a usage error that shows the usage.
    Result alone = qvl({});
    EXPECT_EQ(alone.status, kUsage);
    EXPECT_EQ(alone.out, "");
    // The same text as --help, but on standard error and with a failing status, so a script that
    // reads standard output does not take it for a result.
    EXPECT_EQ(alone.err, qvl({"--help"}).out);
    // Standard output that cannot be written fails the run as well: here a
    // file that may not grow (the signal for that ignored, so writes fail).
    {
        // An ignored signal stays ignored across exec; otherwise SIGXFSZ would kill the tool
        // before it could report the failed write. exec also makes the tool's status that of the
        // shell.
        const std::string cmd = "sh -c \"trap '' XFSZ; ulimit -f 0; exec " + shellQuote(toolUnderTest()) +
                                " show " + shellQuote(s) + " >" + shellQuote(d + "full.txt") +
                                " 2>/dev/null\"";
        const int raw = std::system(cmd.c_str());
        // system returns a wait status, not an exit code, so it is taken apart first. A tool
        // killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == kOutput) << raw;
        fs::remove(d + "full.txt");
    }
    // A failed run replaced nothing and left no temporary file behind.
    EXPECT_EQ(readBytes(dir / "good.png"), (Bytes{1, 2, 3}));
    // A leading dot is taken as the mark of a temporary file; the test itself creates no such
    // name.
    for (const auto& name : files(dir)) EXPECT_NE(name[0], '.') << name;
    EXPECT_TRUE(fs::is_empty(dir / "adir"));
}

// The same refusal is the input's content (1) when a file says it and a
// usage error (2) only when the command line does; a layer with nothing to
// export is left out with a warning, as everywhere.
TEST(QvlTool, WhatAFileSaysIsInputContentAndOnlyTheCommandLineIsUsage) {
    const fs::path dir = freshDir();
    const std::string d = dir.string() + "/";
    qvl::writePng(dir / "ok.png", image(2, 2, 3, 1));
    // Writes a manifest for create --from and returns its path. Each entry of layers supplies the
    // name, left and top members, and the rest is the same for all. ok.png is named without a
    // folder, and the messages expected below show it resolved to the one beside the manifest.
    const auto manifest = [&](const std::string& name, const std::vector<std::string>& layers,
                              uint32_t height = 4) {
        std::string json = R"({"format": "qvl-export", "version": 1, "canvas": {"width": 4, "height": )" +
                           std::to_string(height) + R"(}, "depth": 24, "layers": [)";
        for (size_t i = 0; i < layers.size(); ++i)
            json += std::string(i > 0 ? ", " : "") +
                    R"({"file": "ok.png", "opacity": 100, "property": "0x0", "mask": false, )" + layers[i] +
                    "}";
        json += "]}";
        writeBytes(dir / name, Bytes(json.begin(), json.end()));
        return d + name;
    };
    const std::string plain = R"("name": "L", "left": 0, "top": 0)";
    const std::string longName = R"("name": ")" + std::string(300, 'n') + R"(", "left": 0, "top": 0)";
    std::vector<std::string> manyLayers = {"create", d + "o.qvl"};
    // One more than the 32 layers a document holds, so the limit itself is what fails.
    for (int i = 0; i < 33; ++i) manyLayers.insert(manyLayers.end(), {"--layer", d + "ok.png"});
    // The rows for too many layers and for a long name come in pairs, the same fault once from a
    // manifest (1) and once from the command line (2). In the far.json row, top is the largest
    // 32-bit signed integer, so adding the image's height of 2 would overflow; it must be refused,
    // not wrapped round.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"create", d + "o.qvl", "--from", manifest("many.json", std::vector<std::string>(33, plain))},
         1,
         d + "o.qvl: 33 layers, more than 32"},
        {manyLayers, 2, "create: a document holds at most 32 layers"},
        {{"create", d + "o.qvl", "--from", manifest("long.json", {longName})},
         1,
         d + "o.qvl: layer 0 (" + d + "ok.png): name is longer than"},
        {{"create", d + "o.qvl", "--layer", d + "ok.png", "--name", std::string(300, 'n')},
         2,
         d + "o.qvl: layer 0 (" + d + "ok.png): name is longer than"},
        {{"create", d + "o.qvl", "--from",
          manifest("far.json", {R"("name": "L", "left": 0, "top": 2147483647)"}, 65535)},
         1,
         d + "o.qvl: layer 0 (" + d + "ok.png): position is too far off the canvas"},
        {{"create", d + "o.qvl", "--from", manifest("none.json", {})}, 1, d + "none.json: lists no layer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandText(c.args));
        const Result r = qvl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind("qvl: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(r.errLines(), 1) << r.err;
        EXPECT_FALSE(fs::exists(d + "o.qvl"));
    }

    // export --layer of a layer with nothing to export: one warning, no
    // file, a file of that name as it was, status 0 (check calls the
    // document sound, so it is no damage).
    TestDoc doc;
    // Four layers that a document may contain but export cannot turn into a PNG. Their order in
    // doc.layers must match the reasons in why.
    TestLayer empty;
    empty.bitCount = 8;
    TestLayer bitless;
    bitless.bitCount = 0;
    // Given a size so that it is refused for having no pixel data and not for being empty.
    bitless.width = bitless.height = 5;
    doc.layers = {empty, packedLayer(), upsideDownLayer(), bitless};
    writeBytes(dir / "odd.qvl", doc.build());
    ASSERT_EQ(qvl({"check", d + "odd.qvl"}).status, 0);
    writeBytes(dir / "kept.png", {1, 2, 3});
    const char* why[] = {"is empty", "stores 4 bits per pixel", "has a negative height", "stores no pixels"};
    for (int layer = 0; layer < 4; ++layer) {
        // A file that does not exist, one that does, and standard output: nothing may be created,
        // replaced or printed.
        for (const std::string& target : {d + "x.png", d + "kept.png", std::string("-")}) {
            const std::vector<std::string> args = {"export", d + "odd.qvl", "--layer", std::to_string(layer),
                                                   target};
            SCOPED_TRACE(commandText(args));
            const Result r = qvl(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(
                r.err.rfind("qvl: " + d + "odd.qvl: layer " + std::to_string(layer) + " " + why[layer], 0),
                0u)
                << r.err;
            EXPECT_NE(r.err.find(", not exported: nothing written to " +
                                 (target == "-" ? std::string("standard output") : target) + "\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.errLines(), 1) << r.err;
            EXPECT_FALSE(fs::exists(d + "x.png"));
            EXPECT_EQ(readBytes(d + "kept.png"), (Bytes{1, 2, 3}));
        }
    }
}

// Where output goes as users point it: standard output, a FIFO, a symlink,
// the input itself; and what Ctrl-C leaves behind.
TEST(QvlTool, OutputsGoWhereTheyPointAndNeverDestroyAnything) {
    const fs::path dir = freshDir();
    const std::string s = QVL_SAMPLE_PATH;
    ASSERT_EQ(qvl({"flatten", s, (dir / "ref.png").string()}).status, 0);
    // Output to an ordinary file is the yardstick: the other destinations must receive the same
    // bytes.
    const Bytes ref = readBytes(dir / "ref.png");

    // "-" is standard output.
    Result piped = qvl({"flatten", s, "-"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), ref);

    // A symlink stays a symlink; the file it names is replaced.
    writeBytes(dir / "target.png", {1});
    // The link's target is relative, so it is resolved from the link's own folder.
    fs::create_symlink("target.png", dir / "link.png");
    EXPECT_EQ(qvl({"flatten", s, (dir / "link.png").string()}).status, 0);
    // Writing a new file and renaming it over the given path would turn the link into a regular
    // file; the tool has to replace what the link points to.
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(readBytes(dir / "target.png"), ref);

    // A FIFO is written in place and is still a FIFO afterwards.
    const fs::path fifo = dir / "pipe.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO waits for the other end, so the tool runs in the background while cat reads.
    // The final wait makes the tool's status the result of the whole command, not cat's.
    const std::string cmd = shellQuote(toolUnderTest()) + " flatten " + shellQuote(s) + " " +
                            shellQuote(fifo.string()) + " & cat " + shellQuote(fifo.string()) + " >" +
                            shellQuote((dir / "from-fifo.png").string()) + "; wait $!";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(readBytes(dir / "from-fifo.png"), ref);

    // The input is never the output, however it is named (--force lets a
    // name without .png through, to reach the rule behind).
    fs::copy_file(s, dir / "doc.qvl");
    fs::create_symlink("doc.qvl", dir / "alias.png");
    // Kept to prove at the end that the refused runs left the input untouched. They work on a
    // copy, so a failure here cannot damage the sample other tests use.
    const Bytes doc = readBytes(dir / "doc.qvl");
    for (const std::string& out : {(dir / "doc.qvl").string(), (dir / "alias.png").string()}) {
        Result r = qvl({"flatten", (dir / "doc.qvl").string(), out, "--force"});
        // The status for an output that cannot be written, not the one for wrong usage.
        EXPECT_EQ(r.status, 6);
        EXPECT_NE(r.err.find("is the same file as the input"), std::string::npos) << r.err;
    }
    // No --force needed: alias.png has the right ending, so only following the link reveals that
    // it is the input.
    Result r = qvl({"export", (dir / "doc.qvl").string(), "--layer", "1", (dir / "alias.png").string()});
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.err.find("is the same file as the input"), std::string::npos) << r.err;
    EXPECT_EQ(readBytes(dir / "doc.qvl"), doc);

    // Stopped by a signal while export waits for its input: the folder it
    // made is gone, nothing is left behind, and the shell sees the signal.
    // (SIGTERM: a shell starts background jobs with SIGINT ignored, which
    // qvl leaves as it finds it.)
    const fs::path fed = dir / "feed";
    ASSERT_EQ(mkfifo(fed.c_str(), 0600), 0);
    // Descriptor 3 holds the FIFO open for writing, so the tool waits for data instead of seeing
    // end of file. The half second gives it time to make its folder; test -d then proves the
    // folder was there before the signal, without which its absence later would mean nothing.
    const std::string stopped =
        "exec 3<>" + shellQuote(fed.string()) + "; " + shellQuote(toolUnderTest()) + " export - " +
        shellQuote((dir / "layers").string()) + " <" + shellQuote(fed.string()) +
        " & pid=$!; sleep 0.5; test -d " + shellQuote((dir / "layers").string()) +
        " || exit 3; kill -TERM $pid; wait $pid; echo $? >" + shellQuote((dir / "status.txt").string());
    EXPECT_EQ(std::system(("sh -c " + shellQuote(stopped)).c_str()), 0);
    const Bytes status = readBytes(dir / "status.txt");
    // A shell reports a child ended by a signal as 128 plus its number, and SIGTERM is 15.
    EXPECT_EQ(std::string(status.begin(), status.end()), "143\n");
    EXPECT_FALSE(fs::exists(dir / "layers"));
    for (const auto& name : files(dir)) EXPECT_NE(name[0], '.') << name;
}

}  // namespace
