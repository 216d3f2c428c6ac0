// export -> create --from -> export through the real tool and module: the
// manifest, the PNGs' offsets, and what comes back (pixels, masks and every
// layer record) or, where a document holds what PNGs cannot, what is said
// about it.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ChildRun.h"
#include "HostTestSupport.h"
#include "ToolRun.h"
#include "host/png/Png.h"
#include "host/write/PngLayer.h"
#include "support/DocBuilder.h"

namespace {

using namespace hosttest;
using nlohmann::json;

// The bytes go through a string because they are the JSON text itself. A missing comma or an empty
// file makes json::parse throw, so a damaged manifest ends the test there instead of giving a
// partial value.
json jsonOf(const fs::path& file) {
    const Bytes b = readBytes(file);
    return json::parse(std::string(b.begin(), b.end()));
}

// A layer's record as show --json gives it, without where its blocks are.
json record(json layer) {
    // The parameter is a copy, so the caller's document keeps its "storage" entry. Blocks may lie
    // elsewhere in a rewritten document, and comparing them would fail layers that are otherwise
    // equal.
    layer.erase("storage");
    return layer;
}

// One document to send round. The name is both the label in a failure's trace and the folder under
// the test's directory, so it has to be unique in the list and usable as a path component. The
// write function gets a path where nothing exists yet: the sample's fs::copy_file fails on a file
// that is already there.
struct Original {
    const char* name;
    std::function<void(const fs::path&)> write;
};

// The documents are described here but not written: each lambda runs when the test calls it with a
// path, after the folder for it has been made.
std::vector<Original> originals() {
    return {
        {"sample", [](const fs::path& f) { fs::copy_file(QVL_SAMPLE_PATH, f); }},
        {"eight-bit",
         [](const fs::path& f) {
             // Gray layers with soft masks off the canvas's edges, opacities
             // at the ends of the scale, every property bit, Latin-1 names
             // with a C1 control character, an empty name, a long one, one
             // that fills its record's 256 bytes with no zero byte after it.
             qvl::DocumentPlan plan;
             plan.depth = 8;
             plan.canvasWidth = 30;
             plan.canvasHeight = 20;
             plan.layers = {patternLayer(8, 13, 9, 1, true), patternLayer(8, 7, 5, 2, false),
                            patternLayer(8, 30, 20, 3, true), patternLayer(8, 3, 2, 4, true)};
             // The offsets push layers over opposite edges of the 30 x 20 canvas. This layer
             // starts at -4, -3, so the signs have to survive; the next, 7 x 5 at 25, 17, ends at
             // 32, 22, past the right and bottom edges.
             plan.layers[0].left = -4;
             plan.layers[0].top = -3;
             // Names in a plan are UTF-8. Here C3 A4 is U+00E4 and C2 85 is the control character
             // U+0085, and each takes a single byte once stored as Latin-1.
             plan.layers[0].name = "Gr\xC3\xA4y \xC2\x85 line";
             plan.layers[1].left = 25;
             plan.layers[1].top = 17;
             plan.layers[1].opacityPercent = 1;
             plan.layers[1].property = 0xFFFFFFFF;
             // In UTF-8 this is 257 bytes, 255 plus two for U+00E9, but that character is the one
             // byte 0xE9 in Latin-1. The stored name is therefore 256 bytes exactly, and a reader
             // that looks for a terminating zero would run past the field.
             plan.layers[1].name = std::string(255, 'm') + "\xC3\xA9";
             plan.layers[2].opacityPercent = 0;
             plan.layers[2].name = "";
             plan.layers[3].name = std::string(200, 'n');
             // The highest and the lowest bit together: a value that passed through a signed
             // 32-bit number or lost its top bit on the way would come back different.
             plan.layers[3].property = 0x80000001;
             qvl::writeDocument(plan, f);
         }},
        {"opaque-mask",
         [](const fs::path& f) {
             // A mask of 255s (a mask all the same), a gray layer in a colour
             // document, and a layer wholly off the canvas.
             qvl::DocumentPlan plan;
             plan.canvasWidth = 16;
             plan.canvasHeight = 16;
             plan.layers = {patternLayer(24, 10, 10, 5, true), patternLayer(8, 6, 6, 6, true),
                            patternLayer(24, 4, 4, 7, false)};
             // The mask is optional and is dereferenced here, so this layer has to be one that was
             // made with a mask. All 255s is the case where an exporter could take the mask for no
             // mask at all; the manifest and the PNG's channel count must still report it.
             std::fill(plan.layers[0].mask->begin(), plan.layers[0].mask->end(), uint8_t{255});
             plan.layers[0].name = "Opaque";
             plan.layers[1].left = 9;
             plan.layers[1].top = 12;
             plan.layers[2].left = 500;
             plan.layers[2].top = -300;
             qvl::writeDocument(plan, f);
         }},
    };
}

// Each original is exported, rebuilt from that export, and exported again. Comparing the two
// exports shows what the PNGs and the manifest carry; comparing the two documents through show,
// and then byte for byte, shows what the export itself might have lost on both passes. An ASSERT
// that fails leaves the whole test, so the originals after it are not tried.
TEST(QvlRoundTrip, ExportCreateExportGivesBackPixelsMasksAndRecords) {
    const fs::path dir = freshDir();
    for (const Original& o : originals()) {
        SCOPED_TRACE(o.name);
        // The later paths are built from work, so it has to stay first in this declaration.
        const fs::path work = dir / o.name, original = work / "original.qvl", made = work / "made.qvl";
        fs::create_directories(work);
        o.write(original);
        ToolResult r = runTool({"export", original.string(), (work / "first").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        r = runTool({"create", made.string(), "--from", (work / "first" / "document.json").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // Silence matters as much as the status: create warns on stderr when it leaves out a layer
        // or changes one, and none of these documents should need that.
        EXPECT_EQ(r.err, "");
        r = runTool({"export", made.string(), (work / "second").string()});
        ASSERT_EQ(r.status, 0) << r.err;

        // The same files, the same pixels and masks, the same offsets.
        const std::vector<std::string> files = filesIn(work / "first");
        // This has to stop the test on a difference, because the loop below opens files in the
        // second folder by the names found in the first manifest.
        ASSERT_EQ(filesIn(work / "second"), files);
        json manifest = jsonOf(work / "first" / "document.json");
        for (const json& l : manifest["layers"]) {
            const std::string png = l["file"];
            SCOPED_TRACE(png);
            const qvl::PngImage a = qvl::readPng(work / "first" / png),
                                b = qvl::readPng(work / "second" / png);
            EXPECT_EQ(a.channels, b.channels);
            EXPECT_EQ(a.pixels, b.pixels);
            // Two channels are gray with alpha and four are RGB with alpha. The mask travels as
            // the alpha channel, so an even count must go with a manifest entry that says there is
            // a mask, and one or three channels with an entry that says there is none.
            EXPECT_EQ(a.channels == 2 || a.channels == 4, l["mask"].get<bool>());
            qvl::Budget budget(qvl::Limits{}, 0, png);
            // The offset is read through PngReader's info, from the second export's file, and
            // compared with the first manifest. A match means the position went into the rebuilt
            // document and came out again.
            const qvl::PngReader reader(work / "second" / png, budget);
            // The offset is optional, so its presence is asserted before it is dereferenced below.
            ASSERT_TRUE(reader.info().offset.has_value());
            // The extra parentheses around the expected offset keep the comma inside its braces
            // from being taken as a separator of macro arguments.
            EXPECT_EQ(*reader.info().offset,
                      (qvl::PngOffset{l["left"].get<int32_t>(), l["top"].get<int32_t>()}));
        }
        // The manifests agree but for the document they came from.
        json second = jsonOf(work / "second" / "document.json");
        // The source is checked before it is erased. It is the bare file name, although the tool
        // was given a whole path, so a manifest does not depend on where the document lay.
        EXPECT_EQ(manifest["source"], "original.qvl");
        manifest.erase("source");
        second.erase("source");
        EXPECT_EQ(manifest, second);
        // The two manifests have just been compared, so this speaks for both exports: no layer was
        // left without a PNG.
        EXPECT_TRUE(manifest["skipped"].empty());

        // Every layer record comes back: name (and its bytes), bounds,
        // opacity, property, mask, how it is stored.
        const json before = json::parse(runTool({"show", original.string(), "--json"}).out);
        // If show fails and prints nothing, json::parse throws on the empty text, so its status
        // needs no check of its own here.
        const json after = json::parse(runTool({"show", made.string(), "--json"}).out);
        EXPECT_EQ(before["canvas"], after["canvas"]);
        EXPECT_EQ(before["depth"], after["depth"]);
        // The sizes are asserted, not just expected, because indexing a const json array past its
        // end is undefined behaviour.
        ASSERT_EQ(before["layers"].size(), after["layers"].size());
        for (size_t i = 0; i < before["layers"].size(); ++i)
            EXPECT_EQ(record(before["layers"][i]), record(after["layers"][i])) << i;
        // The writer that made these documents makes the same bytes again.
        EXPECT_EQ(readBytes(made), readBytes(original));
    }
}

// No canvas size is given in these cases, so it follows from the layers: from 0, 0 to the furthest
// right and bottom edges. The 72 x 72 sun at 196, 48 gives 268 x 120. In the last case the kite
// reaches from 286, -14 to 346, 46, so the canvas is 346 x 46: a negative top neither enlarges the
// canvas nor moves the layer.
TEST(QvlRoundTrip, CreatePlacesAPngAtItsOwnOffsetUnlessToldOtherwise) {
    const fs::path dir = freshDir();
    const std::string d = dir.string() + "/";
    ASSERT_EQ(runTool({"export", QVL_SAMPLE_PATH, "--layer", "Kite", d + "kite.png"}).status, 0);
    ASSERT_EQ(runTool({"export", QVL_SAMPLE_PATH, "--layer", "Sun", d + "sun.png"}).status, 0);
    // Three pixels wide, two high and three channels make 3 * 2 * 3 = 18 bytes, all of value 9.
    // With no offset of its own the layer is expected at 0, 0.
    qvl::writePng(d + "plain.png", qvl::PngImage{3, 2, 3, Bytes(18, 9)});  // no oFFs
    struct Case {
        std::vector<std::string> layers;
        std::vector<std::pair<int, int>> at;  // each layer's left, top
        // Width and height, in that order.
        std::pair<int, int> canvas;
    } cases[] = {
        {{"--layer", d + "sun.png"}, {{196, 48}}, {268, 120}},
        {{"--layer", d + "sun.png", "--at", "0,0"}, {{0, 0}}, {72, 72}},
        {{"--layer", d + "plain.png", "--layer", d + "kite.png"}, {{0, 0}, {286, -14}}, {346, 46}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"create", d + "made.qvl", "--force"};
        args.insert(args.end(), c.layers.begin(), c.layers.end());
        SCOPED_TRACE(commandText(args));
        // The previous case's document is removed, so what show reads further down can only come
        // from this run.
        fs::remove(d + "made.qvl");
        ToolResult r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json shown = json::parse(runTool({"show", d + "made.qvl", "--json"}).out);
        EXPECT_EQ(shown["canvas"]["width"], c.canvas.first);
        EXPECT_EQ(shown["canvas"]["height"], c.canvas.second);
        ASSERT_EQ(shown["layers"].size(), c.at.size());
        for (size_t i = 0; i < c.at.size(); ++i) {
            EXPECT_EQ(shown["layers"][i]["bounds"]["left"], c.at[i].first);
            EXPECT_EQ(shown["layers"][i]["bounds"]["top"], c.at[i].second);
        }
    }
}

TEST(QvlRoundTrip, WhatCannotComeBackIsListedAndSaid) {
    // An 8-bit document holding an empty layer, a packed one, and a 24-bit
    // layer, which an 8-bit document made from PNGs stores as gray.
    const fs::path dir = freshDir();
    TestDoc doc;
    doc.bitDepth = 8;
    doc.canvasWidth = 12;
    // The layers are put together by hand, row bytes included, which allows kinds that PNGs cannot
    // bring back.
    doc.canvasHeight = 8;
    TestLayer gray;
    gray.bitCount = 8;
    gray.width = 5;
    gray.height = 3;
    // Rows are padded to a multiple of four bytes: five 8-bit pixels take 5 bytes and so 8 with
    // padding, for 3 rows. The colour layer's four 24-bit pixels take 12 bytes and need no
    // padding.
    gray.rows = patternRows(8, 3, 1);
    gray.name = TestLayer::nameOf("Gray");
    // No width, height or rows are set, and that is what export later reports as "is empty".
    TestLayer empty;
    empty.bitCount = 8;
    empty.name = TestLayer::nameOf("Empty");
    TestLayer packed = packedLayer();
    packed.name = TestLayer::nameOf("Packed");
    TestLayer colour;
    colour.width = 4;
    colour.height = 2;
    colour.rows = patternRows(12, 2, 5);
    colour.name = TestLayer::nameOf("Colour");
    // The order fixes the indices that the messages and file names below rely on: gray 0, empty 1,
    // packed 2, colour 3.
    doc.layers = {gray, empty, packed, colour};
    writeBytes(dir / "odd.qvl", doc.build());

    ToolResult r = runTool({"export", (dir / "odd.qvl").string(), (dir / "first").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const json manifest = jsonOf(dir / "first" / "document.json");
    ASSERT_EQ(manifest["layers"].size(), 2u);
    ASSERT_EQ(manifest["skipped"].size(), 2u);
    // The index counts the layers of the source document, not the entries of this list: the first
    // skipped layer is number 1 there.
    EXPECT_EQ(manifest["skipped"][0]["index"], 1);
    EXPECT_EQ(manifest["skipped"][0]["reason"], "is empty");
    EXPECT_EQ(manifest["skipped"][1]["name"], "Packed");
    ASSERT_EQ(manifest["notes"].size(), 3u);
    EXPECT_NE(manifest["notes"][2].get<std::string>().find("24-bit colour in an 8-bit document"),
              std::string::npos);

    r = runTool(
        {"create", (dir / "made.qvl").string(), "--from", (dir / "first" / "document.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.errLines(), 3) << r.err;  // the two layers left out, the one made gray
    EXPECT_NE(r.err.find("layer 1 (Empty) is empty and has no PNG"), std::string::npos) << r.err;
    // The warning still uses the index from the exported document, 3, although the layer becomes
    // number 1 in the new one. That way it can be matched with the manifest and with
    // 03-Colour.png.
    EXPECT_NE(r.err.find("layer 3 (Colour) was 24-bit colour: in an 8-bit document it is gray"),
              std::string::npos)
        << r.err;
    const json made = json::parse(runTool({"show", (dir / "made.qvl").string(), "--json"}).out);
    ASSERT_EQ(made["layers"].size(), 2u);
    EXPECT_EQ(made["layers"][0]["name"], "Gray");
    EXPECT_EQ(made["layers"][1]["name"], "Colour");
    EXPECT_EQ(made["layers"][1]["bitCount"], 8);
    // The gray layer's pixels are the same; the colour one is its luma.
    ASSERT_EQ(runTool({"export", (dir / "made.qvl").string(), (dir / "second").string()}).status, 0);
    EXPECT_EQ(qvl::readPng(dir / "second" / "00-Gray.png").pixels,
              qvl::readPng(dir / "first" / "00-Gray.png").pixels);
    // The same layer has two file names because the prefix is its index in the document exported:
    // 3 in the original, and 1 once the empty and the packed layer are gone.
    const qvl::PngImage rgb = qvl::readPng(dir / "first" / "03-Colour.png");
    const qvl::PngImage luma = qvl::readPng(dir / "second" / "01-Colour.png");
    ASSERT_EQ(luma.channels, 1);
    // Gray pixel i is compared with the three colour bytes that start at 3 * i, so pixel 2 is
    // checked against bytes 6, 7 and 8. Both images hold the pixels without row padding, which is
    // why a single running index is enough.
    for (size_t i = 0; i < luma.pixels.size(); ++i)
        EXPECT_EQ(luma.pixels[i],
                  qvl::lumaBt601(rgb.pixels[3 * i], rgb.pixels[3 * i + 1], rgb.pixels[3 * i + 2]));
}

// A manifest may place a layer anywhere its 32-bit fields reach, but the
// document is written only where every reader then finds the layer's edges:
// each edge within 2^31 - 1, the bottom edge's distance from the canvas's in
// 32 bits. What is written reads back in place.
TEST(QvlRoundTrip, APlacementNoReaderTakesIsRefusedAndEveryOtherReadsBack) {
    const fs::path dir = freshDir();
    ASSERT_EQ(runTool({"export", QVL_SAMPLE_PATH, (dir / "layers").string()}).status, 0);
    const json good = jsonOf(dir / "layers" / "document.json");
    // Kept in 64 bits so that sums such as max + height, which the cases go through on purpose, do
    // not overflow in the test itself.
    const int64_t width = good["layers"][0]["width"], height = good["layers"][0]["height"];
    const int64_t max = INT32_MAX, min = INT32_MIN;
    // The cases sit on both sides of each limit. A top of max - height puts the bottom edge at
    // 2147483647 and is written; one row lower is refused. Upwards the canvas height counts: with
    // 65535 and a top of min + 65535 - height + 1 the bottom edge is at min + 65536, which is
    // 2147483647 rows above the canvas's bottom edge, the most that fits. A left of min is fine
    // because the right edge then lies well within range.
    struct Case {
        int64_t left, top;
        uint32_t canvasHeight;
        std::string says;  // "" when it is written
    } cases[] = {
        {0, max, 65535,
         "top 2147483647 + height " + std::to_string(height) + " puts its bottom edge at y = "},
        {0, max - height + 1, 200, "puts its bottom edge at y = 2147483648, past 2147483647"},
        {max, 0, 200, "left 2147483647 + width " + std::to_string(width) + " puts its right edge at x = "},
        {max - width + 1, 0, 200, "puts its right edge at x = 2147483648, past 2147483647"},
        {0, min, 65535, "rows above the canvas's bottom edge, more than a layer record's 32 bits hold"},
        {0, max - height, 200, ""},
        {max - width, min + 65535 - height + 1, 65535, ""},
        {min, 0, 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("left " + std::to_string(c.left) + ", top " + std::to_string(c.top) +
                     ", canvas height " + std::to_string(c.canvasHeight));
        // Each case alters a fresh copy of the exported manifest, so no placement carries over to
        // the next.
        json j = good;
        j["layers"][0]["left"] = c.left;
        j["layers"][0]["top"] = c.top;
        j["canvas"]["height"] = c.canvasHeight;
        // The manifest is written beside the exported PNGs because its "file" entries are looked
        // up relative to its own folder.
        const fs::path manifest = dir / "layers" / "placed.json", made = dir / "made.qvl";
        const std::string text = j.dump();
        writeBytes(manifest, Bytes(text.begin(), text.end()));
        // Without this, a document left by an earlier case would make the check that a refusal
        // writes nothing fail, or would hide that a success wrote nothing.
        fs::remove(made);
        const ToolResult r = runTool({"create", made.string(), "--from", manifest.string()});
        if (!c.says.empty()) {
            EXPECT_NE(r.status, 0);
            // rfind with position 0 matches at the start or nowhere, so this is a test for a
            // prefix. The message names the document to be written, not the manifest: the numbers
            // are valid in a manifest and it is the document that cannot hold them.
            EXPECT_EQ(r.err.rfind("qvl: " + made.string() + ": layer 0 (", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("position is too far off the canvas: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.errLines(), 1) << r.err;
            EXPECT_FALSE(fs::exists(made));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const ToolResult shown = runTool({"show", made.string(), "--json"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        const json layer = json::parse(shown.out)["layers"][0]["bounds"];
        EXPECT_EQ(layer["left"], c.left);
        EXPECT_EQ(layer["top"], c.top);
        // Right and bottom are one past the last pixel, so they equal left + width and top +
        // height. Being compared in 64 bits, a value that had wrapped round would show.
        EXPECT_EQ(layer["right"], c.left + width);
        EXPECT_EQ(layer["bottom"], c.top + height);
        const ToolResult checked = runTool({"check", made.string()});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
}

// A name is stored as Latin-1: what Latin-1 cannot hold, from --name, a
// PNG's file name or a manifest, becomes '?' with a warning that names the
// layer and the characters, or is refused with --strict before anything is
// written.
TEST(QvlRoundTrip, ANameOutsideLatin1IsStoredWithAWarningOrRefusedWhenStrict) {
    const fs::path dir = freshDir();
    ASSERT_EQ(runTool({"export", QVL_SAMPLE_PATH, (dir / "layers").string()}).status, 0);
    const fs::path png = dir / "layers" / "00-Sky.png", japanese = dir / "\xE6\x97\xA5\xE6\x9C\xAC.png";
    fs::copy_file(png, japanese);
    const json good = jsonOf(dir / "layers" / "document.json");
    int manifests = 0;
    // Each call writes a file of its own, named-1.json, named-2.json and so on. The calls all
    // happen while the table of cases is built, before the first run, so a shared file would hold
    // just the last name by then.
    auto manifestNaming = [&](const std::string& name) {
        json j = good;
        j["layers"][2]["name"] = name;
        const fs::path file = dir / "layers" / ("named-" + std::to_string(++manifests) + ".json");
        const std::string text = j.dump();
        writeBytes(file, Bytes(text.begin(), text.end()));
        return file.string();
    };
    const std::string made = (dir / "made.qvl").string();
    // Some literals are split because a hex escape takes every hex digit that follows it: "\x9F"
    // and "e" written together would be one escape. The question marks are escaped because two of
    // them before a quote can form a trigraph. The name with a zero inside is built with its
    // length, 7, since a plain C string would end at "Sun".
    struct Case {
        std::vector<std::string> args;
        int layer;
        Bytes stored;       // the name's bytes in the document
        std::string where;  // the layer as the warning names it
        // The name quoted in a message is made fit for printing first: a zero byte, a byte that is
        // not UTF-8 and the direction override U+202E are each shown as '?'. That is why the
        // quoted name and the stored one can look the same in a warning; the rest of the sentence
        // tells which character was the cause.
        std::string says;   // "" when there is no warning
    } cases[] = {
        {{"--layer", png.string(), "--name",
          "Stra\xC3\x9F"
          "e \xC2\xAB"
          "1\xC2\xBB"},
         0,
         {'S', 't', 'r', 'a', 0xDF, 'e', ' ', 0xAB, '1', 0xBB},
         "",
         ""},
        {{"--layer", png.string(), "--name", "\xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC\xC5\x92"},
         0,
         {'?', '?', ' ', '?', '?'},
         "layer 0 (" + png.string() + ")",
         "its name '\xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC\xC5\x92' is stored as '\?\? \?\?': \xE6\x97\xA5 "
         "(U+65E5), "
         "\xE6\x9C\xAC (U+672C), \xE2\x82\xAC (U+20AC) and \xC5\x92 (U+0152) are outside Latin-1"},
        {{"--layer", png.string(), "--name",
          "a\xFF"
          "b\xC3"},
         0,
         {'a', '?', 'b', '?'},
         "layer 0 (" + png.string() + ")",
         "its name 'a?b?' is stored as 'a?b?': the bytes 0xFF and 0xC3 are not UTF-8"},
        {{"--layer", png.string(), "--layer", japanese.string()},
         1,
         {'?', '?'},
         "layer 1 (" + japanese.string() + ")",
         "its name '\xE6\x97\xA5\xE6\x9C\xAC' is stored as '\?\?': \xE6\x97\xA5 (U+65E5) and \xE6\x9C\xAC "
         "(U+672C) are "
         "outside Latin-1"},
        {{"--from", manifestNaming(std::string("Sun\0set", 7))},
         2,
         {'S', 'u', 'n', '?', 's', 'e', 't'},
         "layer 2 (" + (dir / "layers" / good["layers"][2]["file"].get<std::string>()).string() + ")",
         "its name 'Sun?set' is stored as 'Sun?set': a zero byte cannot be stored in a name"},
        {{"--from", manifestNaming("Sun \xE2\x80\xAE"
                                   "evil")},
         2,
         {'S', 'u', 'n', ' ', '?', 'e', 'v', 'i', 'l'},
         "layer 2 (" + (dir / "layers" / good["layers"][2]["file"].get<std::string>()).string() + ")",
         "its name 'Sun ?evil' is stored as 'Sun ?evil': U+202E is outside Latin-1"},
    };
    for (const Case& c : cases) {
        // Strict is tried on the case without a warning too: it must change nothing when the name
        // fits.
        for (bool strict : {false, true}) {
            std::vector<std::string> args = {"create", made};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (strict) args.push_back("--strict");
            SCOPED_TRACE(commandText(args));
            fs::remove(made);
            const ToolResult r = runTool(args);
            const std::string said = "qvl: " + made + ": " + c.where + ": " + c.says;
            if (strict && !c.says.empty()) {
                // A strict refusal is status 2, unlike the 1 that a manifest which cannot be read
                // gives.
                EXPECT_EQ(r.status, 2);
                // The whole of stderr is compared, so the refusal has to use the same words as the
                // warning, with just the ending added, and say nothing more.
                EXPECT_EQ(r.err, said + " (refused: strict)\n");
                EXPECT_FALSE(fs::exists(made));
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, c.says.empty() ? "" : said + "\n");
            const json shown = json::parse(runTool({"show", made, "--json"}).out);
            // The raw bytes are compared, not the displayed name, so it is the stored encoding
            // that is tested: U+00DF has to be the single byte 0xDF.
            EXPECT_EQ(shown["layers"][c.layer]["nameBytes"].get<Bytes>(), c.stored);
        }
    }
}

// A manifest comes from anywhere (a download, another user): it is read
// within fixed bounds, and its PNGs are regular files inside its own folder
// unless --allow-outside says otherwise.
TEST(QvlRoundTrip, AManifestIsReadWithinBoundsAndReadsOnlyItsOwnPngs) {
    const fs::path dir = freshDir(), layers = dir / "layers";
    ASSERT_EQ(runTool({"export", QVL_SAMPLE_PATH, layers.string()}).status, 0);
    const json good = jsonOf(layers / "document.json");
    fs::create_directories(dir / "elsewhere");
    // A sound PNG, the same as the one inside the folder, so that where it lies is the sole reason
    // to refuse it.
    fs::copy_file(layers / "01-Sun.png", dir / "elsewhere" / "sun.png");
    fs::create_directories(layers / "inner");
    fs::copy_file(layers / "01-Sun.png", layers / "inner" / "sun.png");
    fs::create_symlink(dir / "elsewhere" / "sun.png", layers / "out-link.png");
    // A relative link target is resolved from the folder that holds the link, so this one leads to
    // layers/inner/sun.png and stays inside. Together with out-link.png it shows that the link's
    // destination decides, not the fact that it is a link.
    fs::create_symlink("inner/sun.png", layers / "in-link.png");
    // Nothing ever writes to this FIFO, so an ordinary open for reading would block and the test
    // would hang. The tool has to learn the file's type before it waits on it, with
    // --allow-outside as well.
    ASSERT_EQ(mkfifo((layers / "fifo.png").c_str(), 0600), 0);
    auto withFile = [&](const std::string& file) {
        json j = good;
        j["layers"][1]["file"] = file;
        return j.dump();
    };
    // Puts a value under a key that export does not write. The limits on count and length have to
    // hold there too, since unknown parts of a manifest are still parsed.
    auto withExtra = [&](const json& extra) {
        json j = good;
        j["extra"] = extra;
        return j.dump();
    };
    std::string deep = std::string(100, '[') + std::string(100, ']');
    std::string nested = good.dump();
    // Inserted just before the closing brace, so the text stays valid JSON. The 100 arrays lie
    // inside the outer object, which makes 101 levels, well past 64.
    nested.insert(nested.size() - 1, ",\"deep\":" + deep);
    std::string notUtf8 = good.dump();
    // A lone 0xFC cannot be part of UTF-8. It is put into the finished text because dump throws on
    // a string that is not UTF-8.
    notUtf8.replace(notUtf8.find("\"Sun\""), 5, "\"S\xFCn\"");
    std::string padded = good.dump();
    // 16 << 20 is 16777216, so this is one byte over the limit, the 16777217 that the message
    // gives.
    padded.resize((size_t{16} << 20) + 1, ' ');  // whitespace after the object: JSON still
    json skippedMany = good, skippedTwo = good;
    // Enough entries to need a summary: the message names the first three and counts the remaining
    // 497, all on one line. The two entries of skippedTwo get a line each instead.
    for (int i = 0; i < 500; ++i)
        skippedMany["skipped"].push_back(
            {{"index", i % 32}, {"name", "L" + std::to_string(i)}, {"reason", "is empty"}});
    skippedTwo["skipped"] = {skippedMany["skipped"][0], skippedMany["skipped"][1]};
    const std::string outside = "; --allow-outside reads PNGs from anywhere";
    // A case with an empty "says" must succeed without a word. Otherwise the text is matched as
    // the beginning of stderr, so it may stop before details such as the column.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> options;
        std::string
            says;  // the first line of stderr, from after "qvl: MANIFEST: "; "" when it succeeds quietly
        int lines = 1;
    } cases[] = {
        {"sound", good.dump(), {}, ""},
        {"too-large", padded, {}, "is 16777217 bytes, larger than the 16.0 MiB that qvl reads of a manifest"},
        {"many-values", withExtra(json(std::vector<int>(70000, 0))), {}, "holds more than 65536 values"},
        {"deep", nested, {}, "nests more than 64 arrays and objects deep"},
        {"long-string", withExtra(std::string(70000, 'x')), {}, "line 1, column "},
        {"not-utf8", notUtf8, {}, "not JSON (a manifest that qvl export writes is): line 1, column "},
        {"absolute",
         withFile((dir / "elsewhere" / "sun.png").string()),
         {},
         "layers[1].file: '" + (dir / "elsewhere" / "sun.png").string() +
             "' lies outside the manifest's folder"},
        {"absolute-allowed", withFile((dir / "elsewhere" / "sun.png").string()), {"--allow-outside"}, ""},
        {"dot-dot",
         withFile("../elsewhere/sun.png"),
         {},
         "layers[1].file: '../elsewhere/sun.png' lies outside"},
        {"dot-dot-inside", withFile("inner/../inner/sun.png"), {}, ""},
        {"link-out",
         withFile("out-link.png"),
         {},
         "layers[1].file: 'out-link.png' lies outside the manifest's folder (it is " +
             (dir / "elsewhere" / "sun.png").string() + ")" + outside},
        {"link-out-allowed", withFile("out-link.png"), {"--allow-outside"}, ""},
        {"link-in", withFile("in-link.png"), {}, ""},
        {"fifo", withFile("fifo.png"), {}, "layers[1].file: 'fifo.png' is a FIFO, not a PNG file"},
        {"fifo-allowed",
         withFile("fifo.png"),
         {"--allow-outside"},
         "layers[1].file: 'fifo.png' is a FIFO, not a PNG file"},
        {"directory", withFile("inner"), {}, "layers[1].file: 'inner' is a directory, not a PNG file"},
        {"skipped-many",
         skippedMany.dump(),
         {},
         "500 layers have no PNG and the document is made without them: layer 0 (L0) is empty, layer 1 (L1) "
         "is "
         "empty, layer 2 (L2) is empty and 497 more"},
        {"skipped-two",
         skippedTwo.dump(),
         {},
         "layer 0 (L0) is empty and has no PNG: the document is made without it",
         2},
    };
    const std::string made = (dir / "made.qvl").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path manifest = layers / (std::string(c.name) + ".json");
        writeBytes(manifest, Bytes(c.text.begin(), c.text.end()));
        fs::remove(made);
        std::vector<std::string> args = {"create", made, "--from", manifest.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolResult r = runTool(args);
        // The case's name decides here: one that starts with "skipped" expects a warning and a
        // written document, and another with a message expects a refusal. A new case has to be
        // named accordingly.
        const bool refused = !c.says.empty() && std::string(c.name).rfind("skipped", 0) != 0;  // else warned
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind("qvl: " + manifest.string() + ": " + c.says, 0), 0u) << r.err;
            EXPECT_EQ(r.errLines(), c.lines) << r.err;
            EXPECT_EQ(r.status, refused ? 1 : 0) << r.err;
        }
        EXPECT_EQ(fs::exists(made), !refused);
    }
    // The same bounds on standard input, which is read no further than one
    // byte past them.
    writeBytes(dir / "padded.json", Bytes(padded.begin(), padded.end()));
    // The size of a stream is not known beforehand, so this message says just "larger than", where
    // the one for a file gives the number of bytes.
    const ToolResult piped = runTool({"create", made, "--from", "-"}, "", (dir / "padded.json").string());
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(
        piped.err.rfind("qvl: standard input: is larger than the 16.0 MiB that qvl reads of a manifest", 0),
        0u)
        << piped.err;

    // What reading costs: a manifest of nearly 16 MiB with as many values as
    // it may hold, each with a long key, takes about 2.5 times its text
    // beyond what a small manifest takes (held as a JSON tree it took 20).
    json many = good;
    // Each entry is roughly 515 bytes, two strings of 250 characters with their number, quotes and
    // separators, so 32000 of them come to about 16.5 million bytes, under the 16777216 allowed.
    // Keys and values together are 64000 strings, also just below the limit of 65536.
    for (int i = 0; i < 32000; ++i) {
        const std::string k = std::to_string(i);
        many["extra"][k + std::string(250, 'k')] = k + std::string(250, 'v');
    }
    const std::string text = many.dump();
    // Past the limit the tool would refuse the manifest by its size and there would be no reading
    // to measure.
    ASSERT_LT(text.size(), size_t{16} << 20);
    writeBytes(layers / "many.json", Bytes(text.begin(), text.end()));
    // The baseline makes the same document from the same PNGs, so subtracting its peak leaves what
    // the larger manifest adds.
    const ChildResult base = runChild(
        {toolUnderTest(), "create", made, "--from", (layers / "document.json").string()}, dir, {}, true);
    const ChildResult big =
        runChild({toolUnderTest(), "create", made, "--from", (layers / "many.json").string()}, dir, {}, true);
    ASSERT_EQ(base.status, 0) << base.err;
    ASSERT_EQ(big.status, 0) << big.err;
    std::printf(
        "manifest of %.1f MiB: peak resident %.1f MiB (%.1f MiB for the export's own), %.2f x its text "
        "beyond\n",
        text.size() / double(1 << 20), big.peakResidentBytes / double(1 << 20),
        base.peakResidentBytes / double(1 << 20),
        double(big.peakResidentBytes - base.peakResidentBytes) / double(text.size()));
    // Sanitizers add memory of their own, so the bound is checked in plain builds alone. Four
    // times the text leaves room above the usual figure and is still far below what a tree would
    // take.
    if (!kSanitized) {
        EXPECT_LT(big.peakResidentBytes, base.peakResidentBytes + 4 * text.size());
    }
}

// Each case breaks one thing in a manifest that is otherwise good, and the message has to lead to
// it: by the path of the value, such as layers[0].opacity, by the object that lacks a key, or by
// the PNG's name.
TEST(QvlRoundTrip, AManifestThatCannotBeReadIsNamedWithWhereItIsWrong) {
    const fs::path dir = freshDir();
    ASSERT_EQ(runTool({"export", QVL_SAMPLE_PATH, (dir / "layers").string()}).status, 0);
    const json good = jsonOf(dir / "layers" / "document.json");
    struct Case {
        const char* name;
        // A function, so that the text is made when its case runs. The lambdas hold good by
        // reference and change a copy of it.
        std::function<std::string()> text;
        std::string says;
    } cases[] = {
        {"not-json", [] { return std::string("{\"format\": "); }, "not JSON"},
        {"other-format",
         [&] {
             json j = good;
             j["format"] = "x";
             return j.dump();
         },
         "not a manifest of qvl export"},
        {"version",
         [&] {
             json j = good;
             j["version"] = 2;
             return j.dump();
         },
         "version: 2, which this qvl does not read"},
        {"no-left",
         [&] {
             json j = good;
             j["layers"][1].erase("left");
             return j.dump();
         },
         "layers[1]: 'left' is missing"},
        {"opacity",
         [&] {
             json j = good;
             j["layers"][0]["opacity"] = 150;
             return j.dump();
         },
         "layers[0].opacity: 150 is outside 0 to 100"},
        {"property",
         [&] {
             json j = good;
             // The property is a hexadecimal string in the manifest. This one has nine digits and
             // needs 33 bits; cut to 32 it would quietly become 0xFFFFFFFF.
             j["layers"][0]["property"] = "0x1FFFFFFFF";
             return j.dump();
         },
         "layers[0].property: '0x1FFFFFFFF' is larger than 32 bits"},
        {"mask",
         [&] {
             json j = good;
             j["layers"][2]["mask"] = "yes";
             return j.dump();
         },
         "layers[2].mask: not true or false"},
        {"canvas",
         [&] {
             json j = good;
             j["canvas"]["width"] = 0;
             return j.dump();
         },
         "canvas.width: 0 is outside 1 to 65535"},
        {"png",
         [&] {
             json j = good;
             // The manifest is sound in form here, and the failure comes when the layer's PNG is
             // opened, so the message names that file.
             j["layers"][0]["file"] = "gone.png";
             return j.dump();
         },
         "gone.png: cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path manifest = dir / "layers" / (std::string(c.name) + ".json");
        const std::string text = c.text();
        writeBytes(manifest, Bytes(text.begin(), text.end()));
        const ToolResult r = runTool({"create", (dir / "made.qvl").string(), "--from", manifest.string()});
        EXPECT_EQ(r.status, 1);  // an input that cannot be read
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.errLines(), 1) << r.err;
        // No case in this loop may write the document, so there is no removal between runs: a file
        // left by any of them would fail the cases after it as well.
        EXPECT_FALSE(fs::exists(dir / "made.qvl"));
    }
    // --from and --layer together are two answers to one question.
    const ToolResult both = runTool({"create", (dir / "made.qvl").string(), "--from",
                                     (dir / "layers" / "document.json").string(), "--layer", "x.png"});
    // Status 2 marks a wrong command line, as against 1 for bad input. There is no x.png, yet the
    // message is about the two options, so the conflict is found before that file matters.
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--from and --layer are two ways to give the layers"), std::string::npos)
        << both.err;
}

}  // namespace
