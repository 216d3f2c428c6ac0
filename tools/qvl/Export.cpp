// qvl export FILE... OUTDIR [--layer SEL] [--exclude SEL]
// qvl export FILE --layer SEL OUT.png
#include <cstdio>
#include <memory>
#include <optional>

#include "Cli.h"
#include "Manifest.h"
#include "Progress.h"
#include "Verbs.h"
#include "host/base/Os.h"
#include "host/base/Text.h"
#include "host/formats/OutputFormat.h"
#include "host/png/Png.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;

// What the command line asks of every layer's PNG; read in one place.
struct ExportSettings {
    // Whether a selection was given at all matters as well as its content: without one, damage in
    // the layer list is an error, and output to a single file is refused.
    Selection selection;
    OutputPolicy policy;
    PngCompression compression = PngCompression::Default;
};

// Called once, before any document is opened, so a bad option value stops the whole command
// instead of failing once per document.
ExportSettings readSettings(const Parsed& args) {
    ExportSettings s;
    s.compression = readCompression("export", args);
    s.selection = readSelection("export", args);
    s.policy = readOutputPolicy("export", args);
    return s;
}

// The one place a layer becomes a PNG: its pixels (gray or RGB, the mask
// as alpha), top row first, and its position on the canvas as oFFs.
std::unique_ptr<PngWriter> writeLayerPng(OutputFile out, const LayerPixels& px, const ExportSettings& s,
                                         Budget& budget) {
    PngWriteOptions png;
    png.compression = s.compression;
    // The writer keeps a pointer to the budget, so the budget must outlive it. Both callers
    // declare the OpenDocument that owns it before any writer, and locals are destroyed in reverse
    // order.
    png.budget = &budget;
    auto writer = std::make_unique<PngWriter>(std::move(out), static_cast<uint32_t>(px.info.width()),
                                              static_cast<uint32_t>(px.info.height()), px.channels(), png);
    // The position travels in the PNG itself, so qvl create can put the layer back where it was
    // without --at.
    writer->setOffset({px.info.left, px.info.top});
    // Interleaved by the encoding threads as they take the rows: the layer
    // is held once, as planes.
    writer->writeRows(static_cast<uint32_t>(px.info.height()), [&px](uint32_t y, std::span<uint8_t> row) {
        px.interleavedRow(static_cast<int32_t>(y), row);
    });
    // The row callback refers to px, which belongs to the caller and in exportToFolder dies at the
    // end of the loop pass, while the writer lives on. Encoding therefore has to be finished here.
    // Putting the file in place is left to the caller's commit().
    writer->complete();
    return writer;
}

// Gives "layer 3 (Sun)", or just "layer 3" when the name is empty. The name comes from the
// document, so it passes through printableText before it reaches a message.
std::string layerText(const LayerDesc& l) {
    return "layer " + std::to_string(l.index) + (l.name.empty() ? "" : " (" + printableText(l.name) + ")");
}

// The layers of one document chosen for export, with the damage that ended
// their listing when the choice lies before it.
std::vector<const LayerDesc*> chosenLayers(const LayerList& list, const ExportSettings& s,
                                           const std::string& file) {
    // With a selection the damage is not thrown here; the list goes to chooseLayers, damage
    // included, so intact layers can still be exported.
    if (list.damage && !s.selection.given()) throw *list.damage;  // every layer: the damaged one too
    const std::vector<int> chosen = chooseLayers(s.selection, list, file);
    std::vector<const LayerDesc*> out;
    // The pointers refer into list.layers, so the caller must keep the list alive and unchanged
    // while it uses them. Both callers hold it as a const local.
    for (int i : chosen) out.push_back(&list.layers[static_cast<size_t>(i)]);
    return out;
}

// Exports one document's chosen layers and its manifest into `folder`
// (which exists). Nothing is put in place unless every layer was read.
void exportToFolder(const std::string& file, const fs::path& folder, const ExportSettings& s,
                    ModuleOnce& module, const Invocation& inv) {
    // The manifest's file is made before anything is read, as every output
    // is: the document may be named OUTDIR/document.json itself.
    OutputFile manifestFile = openOutput("export", folder / kManifestName, ".json", s.policy);
    OpenDocument open(file, module, inv);
    Document& doc = open.doc;
    const LayerList list = readLayerList(doc);
    const std::vector<const LayerDesc*> layers = chosenLayers(list, s, file);

    Manifest manifest;
    manifest.source = file == "-" ? "-" : pathFromUtf8(file).filename().string();
    manifest.canvasWidth = doc.image().width;
    manifest.canvasHeight = doc.image().height;
    manifest.depth = doc.image().depth();

    uint64_t total = 0;
    for (const LayerDesc* l : layers) total += static_cast<uint64_t>(std::max(l->height(), 0));
    Progress progress("exporting", total);
    // Every file is written under a temporary name first and put in place
    // only once all of them are complete.
    std::vector<std::unique_ptr<PngWriter>> pending;
    std::vector<std::string> written;
    uint64_t base = 0;
    for (const LayerDesc* l : layers) {
        if (l->content() != LayerContent::Pixels) {
            const std::string why =
                l->content() == LayerContent::Empty ? "is empty" : l->storage.notShownReason();
            warn(inv, shownName(file) + ": " + layerText(*l) + " " + why + ", not exported");
            manifest.skipped.push_back({l->index, l->name, why});
            manifest.notes.push_back(layerText(*l) + " " + why +
                                     ": it has no PNG, and a document made from this "
                                     "manifest does not have it");
            base += static_cast<uint64_t>(std::max(l->height(), 0));
            continue;
        }
        const fs::path target = folder / pathFromUtf8(layerFileName(l->index, l->name));
        OutputFile out = openOutput("export", target, ".png", s.policy);
        LayerPixels px = doc.readLayer(l->index, open.budget, [&](int32_t done, int32_t) {
            progress.set(base + static_cast<uint64_t>(done));
        });
        base += static_cast<uint64_t>(l->height());
        pending.push_back(writeLayerPng(std::move(out), px, s, open.budget));
        written.push_back(std::to_string(px.info.width()) + "x" + std::to_string(px.info.height()) + " " +
                          channelsText(px.channels()));

        ManifestLayer m;
        m.index = l->index;
        m.file = target.filename().string();
        m.name = l->name;
        m.left = l->left;
        m.top = l->top;
        m.width = l->width();
        m.height = l->height();
        m.opacityPercent = l->opacityPercent();
        m.opacity255 = l->opacity;
        m.property = l->property;
        m.mask = l->hasMask;
        m.bitCount = l->storage.bitCount;
        if (m.bitCount == 24 && manifest.depth == 8)
            manifest.notes.push_back(layerText(*l) +
                                     " stores 24-bit colour in an 8-bit document: a document made "
                                     "from this manifest stores it as gray");
        manifest.layers.push_back(std::move(m));
    }
    const std::string json = manifestJson(manifest);
    manifestFile.write({reinterpret_cast<const uint8_t*>(json.data()), json.size()});
    manifestFile.close();

    for (size_t k = 0; k < pending.size(); ++k) {
        pending[k]->commit();
        const fs::path path = folder / pathFromUtf8(manifest.layers[k].file);
        verbose(inv, writtenText(path, written[k]));
    }
    manifestFile.commit();
    verbose(inv, writtenText(folder / kManifestName, std::to_string(manifest.layers.size()) + " layers"));
    std::string summary = shownName(file) + ": wrote " + std::to_string(pending.size()) + " layer" +
                          (pending.size() == 1 ? "" : "s") + " and " + kManifestName + " to " +
                          folder.string();
    if (!pending.empty())
        summary += " (" + manifest.layers.front().file +
                   (pending.size() > 1 ? " ... " + manifest.layers.back().file : "") + ")";
    if (inv.verbosity == Verbosity::Normal) warn(inv, summary);
}

// Exports the one layer the selection names into a file (or "-").
void exportToFile(const std::string& file, const fs::path& target, const ExportSettings& s,
                  ModuleOnce& module, const Invocation& inv) {
    // The output is made before anything is read: a folder that does not
    // exist is reported at once, and the input is never written over.
    OutputFile out = openOutput("export", target, ".png", s.policy);
    OpenDocument open(file, module, inv);
    const LayerList list = readLayerList(open.doc);
    const std::vector<const LayerDesc*> layers = chosenLayers(list, s, file);
    if (layers.size() != 1)
        usage("export", "--layer " + printableText(s.selection.layers.text()) + " chooses " +
                            std::to_string(layers.size()) + " layers of " + printableText(shownName(file)) +
                            " and one file holds one; give a folder to export several");
    const LayerDesc& l = *layers.front();
    if (l.content() != LayerContent::Pixels) {
        // Left out with a warning, as from a folder's export: the document is
        // sound (check says so) and the command line is fine, so it is
        // neither damage (4) nor a usage error (2). The output is not made,
        // and a file of that name stays as it was.
        warn(inv,
             shownName(file) + ": " + layerText(l) + " " +
                 (l.content() == LayerContent::Empty ? std::string("is empty") : l.storage.notShownReason()) +
                 ", not exported: nothing written to " +
                 (target == "-" ? std::string("standard output") : target.string()));
        return;
    }
    Progress progress("exporting", static_cast<uint64_t>(l.height()));
    LayerPixels px = open.doc.readLayer(
        l.index, open.budget, [&](int32_t done, int32_t) { progress.set(static_cast<uint64_t>(done)); });
    std::unique_ptr<PngWriter> writer = writeLayerPng(std::move(out), px, s, open.budget);
    writer->commit();
    verbose(inv,
            writtenText(target, std::to_string(px.info.width()) + "x" + std::to_string(px.info.height()) +
                                    " " + channelsText(px.channels()) + ", " + layerText(l)));
}

}  // namespace

// Works in four steps: replace, trim the front, cut to length, trim the back. "../a b" becomes
// ".._a_b", then "a_b", and with index 3 the result is "03-a_b.png".
std::string layerFileName(int index, const std::string& layerName) {
    constexpr size_t kMaxStem = 48;
    std::string safe;
    for (char c : layerName) {
        // The ranges are spelled out so that the result does not depend on the locale. Slashes,
        // backslashes, colons and the bytes of non-ASCII characters all fall outside them.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.';
        const char out = keep ? c : '_';
        // Runs collapse into one underscore, including underscores already in the name: "a / b"
        // and "a__b" both give "a_b".
        if (out == '_' && !safe.empty() && safe.back() == '_') continue;
        safe += out;
    }
    // No leading dots (hidden files, "..") and no trailing separators.
    while (!safe.empty() && (safe.front() == '.' || safe.front() == '_')) safe.erase(safe.begin());
    // Comes before the trailing trim because the cut can leave a separator at the end. Only ASCII
    // is left by now, so no character is split.
    if (safe.size() > kMaxStem) safe.resize(kMaxStem);
    while (!safe.empty() && (safe.back() == '.' || safe.back() == '_')) safe.pop_back();
    // Reached by an empty name and by names such as "..." or "///"; with index 5 the file is
    // 05-layer.png.
    if (safe.empty()) safe = "layer";
    char prefix[16];
    // Two digits at least, more when needed: 3 gives "03-" and 120 gives "120-". The longest int
    // takes 11 characters, so with the dash and the terminator 13 of the 16 bytes are used.
    std::snprintf(prefix, sizeof prefix, "%02d-", index);
    return prefix + safe + ".png";
}

// Built once and kept for the life of the program. The two usage forms listed here are told apart
// in exportLayers by the last argument, not by an option.
const Verb& exportVerb() {
    static const Verb verb{
        "export",
        "layers as PNGs with a document.json manifest",
        {"export FILE... OUTDIR [--layer SEL] [--exclude SEL]", "export FILE --layer SEL OUT.png"},
        R"(Writes layers as PNG: 24-bit layers as RGB, 8-bit layers as gray; a layer
with a mask gets it as alpha (RGBA, gray + alpha). Rows come out top-down,
and each PNG's oFFs chunk holds the layer's position on the canvas. Opacity
is not applied.
In OUTDIR (created when missing) the files are named from the layer index
and a safe form of the layer name, 00-Sky.png, beside document.json: the
canvas, depth, and per layer its file, name, position, opacity, property
and mask, from which create --from makes the document again. Empty layers
and layers no picture shows have no PNG and are listed there as skipped.
With several documents each gets a folder of its own in OUTDIR, named from
its file name (a.qvl into OUTDIR/a/); a failed one is reported and the rest
go on. No file of a document is put in place unless all of its layers were
read. With --layer choosing one layer the output may be a file, NAME.png,
or - for standard output; a new folder whose name has a dot is given with a
trailing slash (layers.v2/).)",
        {
            {"--layer", "SEL", "the layers to export (default: all)", false, "--layers"},
            {"--exclude", "SEL", "leaves these layers out"},
            {"--compression", "LEVEL", "fast, default or best (see qvl flatten --help)"},
            {"--no-clobber", nullptr, "refuse to replace an existing file"},
            {"--force", nullptr, "replace read-only files too; accept a file name not ending in .png"},
        },
        {
            {"qvl export build/samples/sample.qvl layers/", "every layer and layers/document.json"},
            {"qvl export build/samples/sample.qvl --layer Sun sun.png", "one layer, by name"},
            {"qvl export build/samples/sample.qvl --layer 1-2 --exclude Hills part/", "a range, less one"},
        },
    };
    return verb;
}

int exportLayers(const Invocation& inv) {
    const Parsed args(exportVerb(), inv.args);
    std::vector<std::string> files = args.positional();
    if (files.size() < 2)
        usage("export", args.has("--layer") ? "needs FILE and OUT.png" : "needs FILE and OUTDIR");
    const fs::path target = pathFromUtf8(files.back());
    files.pop_back();
    requireOneStandardInput("export", files);
    ExportSettings settings = readSettings(args);
    settings.policy.inputs = pathsFromUtf8(files);
    ModuleOnce module(inv);

    // A name with an extension is a file (a new folder with a dot in its
    // name is given with a trailing /), unless it is a folder already.
    std::error_code ec;
    const bool toFile = target == "-" || (target.has_extension() && !fs::is_directory(target, ec));
    if (toFile) {
        if (files.size() > 1)
            usage("export",
                  "several documents go into a folder: give OUTDIR, not " + printableText(target.string()));
        // export writes PNGs; a layered format's name means the other verb.
        if (const OutputFormat* named = formatForPath(target); named != nullptr && named->layers != nullptr)
            usage("export", printableText(target.string()) + ": export writes each layer as a PNG; " +
                                named->title + " keeps the layers in one file: qvl convert FILE " +
                                printableText(target.string()));
        if (!settings.selection.given())
            usage("export",
                  printableText(target.string()) + " is a " + (hasExtension(target, ".png") ? "PNG " : "") +
                      "file name; export writes every layer into a folder (OUTDIR, or NAME.EXT/ for a "
                      "new one with a dot) or, with --layer N (an index or a name), one layer into a file");
        return forEachDocument(files, [&](const std::string& file) {
            exportToFile(file, target, settings, module, inv);
            return kSuccess;
        });
    }

    // A folder per document when there are several, named from its file.
    if (files.size() > 1) refuseSameNames("export", files, target, "/");
    OutputFolder top(target);
    bool anyDone = false;
    const int status = forEachDocument(files, [&](const std::string& file) {
        if (files.size() == 1) {
            exportToFolder(file, target, settings, module, inv);
        } else {
            OutputFolder own(target / pathFromUtf8(documentStem(file)));
            exportToFolder(file, own.path(), settings, module, inv);
            own.keep();
        }
        anyDone = true;
        return kSuccess;
    });
    if (anyDone) top.keep();
    return status;
}

}  // namespace qvl::tool
