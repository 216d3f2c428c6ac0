// `qvl check` and the damaged-document messages through the real tool and
// module: one document for each kind of damage, each expected to be named
// by its rule, in `check --json`, in `check`'s text and in what `show` and
// `flatten` say; and the layers a host cannot show, which are no damage.
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "support/DocBuilder.h"

namespace {

using namespace hosttest;

// A document of two layers: a 24-bit one with a mask, and an 8-bit one.
TestDoc twoLayers() {
    TestDoc doc;
    doc.canvasWidth = 20;
    doc.canvasHeight = 12;
    TestLayer a;
    a.width = 6;
    a.height = 4;
    a.rows = patternRows(20, 4);
    a.hasMask = true;
    a.runs = {32, 200};  // 4 mask rows of 8 bytes
    TestLayer b;
    b.bitCount = 8;
    b.width = 5;
    b.height = 3;
    b.rows = patternRows(8, 3, 1);
    doc.layers = {a, b};
    return doc;
}

struct Damage {
    const char* name;
    std::function<Bytes()> make;
    const char* reason;  // "" for a sound document
    int layer;           // the layer that breaks it, -1 for the document
    const char* says;    // in check's text and the other verbs' message
};

std::vector<Damage> damages() {
    auto with = [](std::function<void(TestDoc&)> change) {
        return [change] {
            TestDoc d = twoLayers();
            change(d);
            return d.build();
        };
    };
    auto bytes = [](std::function<void(Bytes&)> change) {
        return [change] {
            Bytes b = twoLayers().build();
            change(b);
            return b;
        };
    };
    return {
        {"sound", with([](TestDoc&) {}), "", -1, ""},
        {"header-short",
         [] {
             Bytes b = twoLayers().build();
             b.resize(9000);
             return b;
         },
         "header-short", -1, "shorter than a document's header"},
        {"depth", with([](TestDoc& d) { d.bitDepth = 16; }), "depth-unsupported", -1, "its bit depth is 16"},
        {"layer-count", with([](TestDoc& d) { d.layerCount = 33; }), "layer-count-out-of-range", -1,
         "it claims 33 layers"},
        {"signature", with([](TestDoc& d) { d.signature[0] = 'v'; }), "signature-mismatch", -1,
         "not the QVL signature"},
        {"bitmap-header-short", bytes([](Bytes& b) { putLE32(b, 8 + 16, uint32_t(b.size() - 20)); }),
         "bitmap-header-short", 1, "its bitmap header at byte"},
        {"bit-count", with([](TestDoc& d) { d.layers[1].bitCount = 16; }), "bit-count-unsupported", 1,
         "its bit count is 16"},
        {"width-negative", with([](TestDoc& d) { d.layers[1].width = -5; }), "width-negative", 1,
         "its width is negative (-5)"},
        {"mask-size", with([](TestDoc& d) { d.layers[0].maskHeight = 5; }), "mask-size-mismatch", 0,
         "the mask header says 6x5, the pixels are 6x4"},
        {"mask-header-short", bytes([](Bytes& b) { putLE32(b, 8 + 8, uint32_t(b.size() - 10)); }),
         "mask-header-short", 0, "its mask header at byte"},
        {"rows-short",
         [] {
             Bytes b = twoLayers().build();
             b.resize(b.size() - 5);
             return b;
         },
         "row-short", 1, "its 5x3 pixels need 24 bytes of rows"},
        // Layer 0's blocks last, so that its run stream ends with the file.
        {"runs-early", with([](TestDoc& d) {
             d.layers[0].runs = {20, 200};
             d.reverseBlocks = true;
         }),
         "runs-end-early", 0, "its mask's run stream ends early"},
        // The host's own rules, beyond the format's: bounds on the canvas
        // that wrap past 32 bits, from a record's placement.
        {"bounds-beyond-32-bits", with([](TestDoc& d) {
             d.layers[1].height = -3;
             d.layers[1].rows.clear();
             d.layers[1].bottomOffset = 12 - INT32_MAX;
         }),
         "bounds-beyond-32-bits", 1, "high, which does not fit 32 bits"},
        {"bounds-inverted", with([](TestDoc& d) { d.layers[1].bottomOffset = INT32_MIN + 12; }),
         "bounds-inverted", 1, "its bounds on the canvas are inverted (left 0, top 2147483645"},
    };
}

Measured runQvl(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv = {toolUnderTest()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runMeasured(argv, dir);
}

TEST(Check, NamesTheRuleEachKindOfDamageBreaksInEveryVerb) {
    const fs::path dir = freshDir();
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        const fs::path file = dir / (std::string(d.name) + ".qvl");
        writeBytes(file, d.make());
        const bool sound = std::string(d.reason).empty();
        // Exit statuses: 3 for what is not a document at all, 4 for a damaged one.
        const int status = sound ? 0 : d.layer < 0 ? 3 : 4;

        const Measured json = runQvl({"check", "--json", file.string()}, dir / d.name / "json");
        EXPECT_EQ(json.status, status) << json.err;
        const nlohmann::json report = nlohmann::json::parse(json.out).at(0);
        EXPECT_EQ(report.at("sound").get<bool>(), sound);
        if (!sound) {
            const nlohmann::json& broken =
                d.layer < 0 ? report.at("broken") : report.at("layers").at(size_t(d.layer)).at("broken");
            ASSERT_EQ(broken.size(), 1u) << json.out;
            EXPECT_EQ(broken.at(0).at("reason").get<std::string>(), d.reason);
            EXPECT_NE(broken.at(0).at("text").get<std::string>().find(d.says), std::string::npos) << json.out;
        }
        const Measured text = runQvl({"check", file.string()}, dir / d.name / "text");
        EXPECT_EQ(text.out.find(file.string() + (sound ? ": sound" : ": not sound")), 0u) << text.out;
        if (sound) continue;
        EXPECT_NE(text.out.find(d.says), std::string::npos) << text.out;
        // The file is named once, on the first line; a layer's lines say
        // only what is wrong with it.
        EXPECT_EQ(text.out.find(file.string(), 1), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("damaged document"), std::string::npos) << text.out;
        // The other verbs name the same rule on one line. (show reads no
        // run stream: damage found only in one is not its to see.)
        for (const std::vector<std::string>& verb :
             {std::vector<std::string>{"show", file.string()},
              std::vector<std::string>{"flatten", file.string(), (dir / "out.png").string()}}) {
            if (verb[0] == "show" && std::string(d.reason) == "runs-end-early") continue;
            const Measured r = runQvl(verb, dir / d.name / verb[0]);
            EXPECT_EQ(r.status, status);
            EXPECT_NE(r.err.find(d.says), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("module error"), std::string::npos) << r.err;
        }
    }
}

TEST(Check, ShowListsTheLayersBeforeADamagedOne) {
    const fs::path dir = freshDir();
    TestDoc doc = twoLayers();
    doc.layers[1].bitCount = 16;
    writeBytes(dir / "second-bad.qvl", doc.build());
    const Measured r = runQvl({"show", (dir / "second-bad.qvl").string()}, dir / "show");
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("\n0  "), std::string::npos) << r.out;  // layer 0's row of the table
    EXPECT_EQ(r.out.find("\n1  "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("layer 1: its bit count is 16"), std::string::npos) << r.err;
}

// A damaged layer that --layers leaves out is not read: flatten makes the
// picture of the others, whatever channels its PNG takes.
TEST(Check, FlattenReadsOnlyTheLayersItComposites) {
    const fs::path dir = freshDir();
    TestDoc doc = twoLayers();
    doc.layers[1].bitCount = 16;
    const fs::path file = dir / "second-bad.qvl";
    writeBytes(file, doc.build());
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--alpha"},
          std::vector<std::string>{"--size", "4x4"}, std::vector<std::string>{"--background", "white"}}) {
        std::vector<std::string> args = {"flatten", file.string(), (dir / "out.png").string(), "--layers",
                                         "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        SCOPED_TRACE(extra.empty() ? "plain" : extra[0]);
        const Measured r = runQvl(args, dir / "flatten");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(dir / "out.png"));
        fs::remove(dir / "out.png");
    }
}

TEST(Check, LayersNoPictureShowsAreListedAndSkippedNotDamage) {
    const fs::path dir = freshDir();
    TestDoc doc = twoLayers();
    doc.layers.push_back(packedLayer());
    doc.layers.push_back(upsideDownLayer());
    const fs::path file = dir / "odd.qvl";
    writeBytes(file, doc.build());

    const Measured check = runQvl({"check", "--json", file.string()}, dir / "check");
    EXPECT_EQ(check.status, 0) << check.out;
    const nlohmann::json layers = nlohmann::json::parse(check.out).at(0).at("layers");
    EXPECT_EQ(layers.at(2).at("form"), "packed");
    EXPECT_EQ(layers.at(3).at("form"), "negative-height");
    const Measured show = runQvl({"show", file.string()}, dir / "show");
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("4-bit packed, not shown"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("negative height, not shown"), std::string::npos) << show.out;
    // flatten and export leave them out with one line each, and succeed.
    const Measured flat = runQvl({"flatten", file.string(), (dir / "flat.png").string()}, dir / "flatten");
    EXPECT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(std::count(flat.err.begin(), flat.err.end(), '\n'), 2) << flat.err;
    EXPECT_NE(flat.err.find("layer 2 stores 4 bits per pixel"), std::string::npos) << flat.err;
    const Measured out =
        runQvl({"--quiet", "export", file.string(), (dir / "layers").string()}, dir / "export");
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");  // --quiet: neither the warnings nor what was written
    const Measured told = runQvl({"export", file.string(), (dir / "layers2").string()}, dir / "export2");
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_NE(
        told.err.find("layer 2 stores 4 bits per pixel, packed, which no picture here shows, not exported\n"),
        std::string::npos)
        << told.err;
    EXPECT_NE(told.err.find("layer 3 has a negative height"), std::string::npos) << told.err;
    EXPECT_EQ(fs::exists(dir / "layers" / "02-layer.png"), false);
}

}  // namespace
