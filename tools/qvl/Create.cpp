// qvl create OUT.qvl [--canvas WxH] [--depth 8|24] --layer FILE.png [--at X,Y] [--opacity P] [--name S]
//            [--property HEX] ...
// qvl create OUT.qvl --from document.json|FILE.ora [--canvas WxH] [--depth 8|24] [--strict]
// (--strict with --layer too)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "Cli.h"
#include "Manifest.h"
#include "Progress.h"
#include "Verbs.h"
#include "host/base/Os.h"
#include "host/base/Text.h"
#include "host/formats/OraReader.h"
#include "host/write/PngLayer.h"
#include "host/write/Writer.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;

// A layer property as written after --property: up to 32 bits in
// hexadecimal, with or without 0x.
uint32_t parseProperty(const std::string& text) {
    // parseHex32 reports its result as an outcome, not an exception, so the two ways to fail get
    // different messages. The code counts on usage() not returning: hex.value is read only once
    // both failures are ruled out.
    const Hex32 hex = parseHex32(text);
    if (hex.outcome == Hex32::NotHex)
        usage("create", "--property '" + printableText(text) + "' is not hexadecimal");
    if (hex.outcome == Hex32::TooLarge)
        usage("create",
              "--property '" + printableText(text) + "' is larger than 32 bits (at most 0xFFFFFFFF)");
    return hex.value;
}

// The options that belong to the --layer before them, each at most once.
constexpr const char* kLayerOptions[] = {"--at", "--opacity", "--name", "--property"};

// Compares the whole text, since name is a std::string. The list must agree with the branches of
// applyLayerOption: a name added here without a branch there would be accepted and then have no
// effect.
bool isLayerOption(const std::string& name) {
    return std::any_of(std::begin(kLayerOptions), std::end(kLayerOptions),
                       [&](const char* o) { return name == o; });
}

// Stores one option's value in the layer it belongs to. create() calls it only for names
// isLayerOption accepts and after ruling out a repeat, so there is no branch for an unknown name.
void applyLayerOption(PngLayerSource& src, const std::string& name, const std::string& value) {
    if (name == "--at") {
        // Half the int32 range leaves room to add a layer's size to its position: the largest x,
        // 1073741823, plus a width of 65535 is 1073807358, still well below 2147483647. It also
        // means the casts below lose nothing.
        const auto [x, y] = parsePair("create", "--at", value, ',', INT32_MIN / 2, INT32_MAX / 2);
        src.left = static_cast<int32_t>(x);
        src.top = static_cast<int32_t>(y);
        // Undoes the true that create() set when it met --layer. A flag is needed because 0,0 is a
        // valid position: --at 0,0 must override the PNG's own offset too.
        src.placeAtOffset = false;
    } else if (name == "--opacity") {
        std::string v = value;
        // One trailing percent sign is optional, so "50%" and "50" both give 50. The empty test
        // comes first because back() on an empty string is undefined.
        if (!v.empty() && v.back() == '%') v.pop_back();
        src.opacityPercent = static_cast<int>(parseInteger("create", "--opacity", v, 0, 100));
    } else if (name == "--name") {
        src.name = value;
    } else if (name == "--property") {
        src.property = parseProperty(value);
    }
}

// What kind of file a path names that is not a regular file, for a message.
std::string fileKind(fs::file_type type) {
    if (type == fs::file_type::directory) return "a directory";
    if (type == fs::file_type::fifo) return "a FIFO";
    if (type == fs::file_type::socket) return "a socket";
    if (type == fs::file_type::character) return "a character device";
    if (type == fs::file_type::block) return "a block device";
    return "not a regular file";
}

// A manifest's PNG: a regular file (a FIFO would block the read for ever, a
// device never ends) and, unless `allowOutside`, one inside the manifest's
// folder once every symbolic link and `..` is resolved, so that a manifest
// from elsewhere reads no PNG of the user's but its own. A path that names
// nothing is left to the PNG reader, which says it cannot open it.
void checkLayerFile(const fs::path& png, const fs::path& folder, bool allowOutside, const std::string& file,
                    size_t index, const std::string& given) {
    const std::string at = "layers[" + std::to_string(index) + "].file: '" + given + "'";
    std::error_code error;
    const fs::file_status status = fs::status(png, error);
    if (error || status.type() == fs::file_type::not_found) return;
    if (status.type() != fs::file_type::regular)
        fail(file, at + " is " + fileKind(status.type()) + ", not a PNG file", ErrorKind::Input);
    if (!allowOutside) {
        std::error_code realError, homeError;
        const fs::path real = fs::canonical(png, realError);
        const fs::path home = fs::canonical(folder.empty() ? fs::path(".") : folder, homeError);
        const auto [inHome, inReal] = std::mismatch(home.begin(), home.end(), real.begin(), real.end());
        const bool known = !realError && !homeError;
        if (!known || inHome != home.end() || inReal == real.end())
            fail(file,
                 at + " lies outside the manifest's folder" +
                     (known ? " (it is " + real.string() + ")" : std::string()) +
                     "; --allow-outside reads PNGs from anywhere",
                 ErrorKind::Input);
    }
}

// One line for each layer that export could not write, or for many of them
// one line that names the first few and counts the rest.
void warnSkipped(const Invocation& inv, const std::string& file,
                 const std::vector<ManifestSkipped>& skipped) {
    constexpr size_t kNamed = 3;
    auto entry = [](const ManifestSkipped& s) {
        return "layer " + std::to_string(s.index) + " (" + s.name + ") " + s.reason;
    };
    if (skipped.size() <= kNamed) {
        for (const ManifestSkipped& s : skipped)
            warn(inv, file + ": " + entry(s) + " and has no PNG: the document is made without it");
        return;
    }
    std::string named;
    for (size_t i = 0; i < kNamed; ++i) named += (i == 0 ? "" : ", ") + entry(skipped[i]);
    warn(inv, file + ": " + std::to_string(skipped.size()) +
                  " layers have no PNG and the document is made without them: " + named + " and " +
                  std::to_string(skipped.size() - kNamed) + " more");
}

// The document a manifest describes, its PNGs found beside it; the layers
// that were 24-bit in `colourLayers`, for a warning in an 8-bit document.
PngDocument fromManifest(const fs::path& path, const Invocation& inv, bool allowOutside,
                         std::vector<std::string>& colourLayers) {
    const Manifest m = readManifest(path);
    const fs::path folder = path == "-" ? fs::path() : path.parent_path();
    const std::string file = path == "-" ? "standard input" : path.string();
    PngDocument doc;
    doc.canvasWidth = m.canvasWidth;
    doc.canvasHeight = m.canvasHeight;
    doc.depth = m.depth;
    for (const ManifestLayer& l : m.layers) {
        PngLayerSource src;
        const fs::path named = pathFromUtf8(l.file);
        src.png = named.is_absolute() ? named : folder / named;
        checkLayerFile(src.png, folder, allowOutside, file, doc.layers.size(), l.file);
        src.left = l.left;
        src.top = l.top;
        src.opacityPercent = static_cast<int>(l.opacityPercent);
        src.name = l.name;
        src.property = l.property;
        // A mask of 255s stays a mask: the document had one.
        src.keepOpaqueMask = l.mask;
        doc.layers.push_back(std::move(src));
    }
    for (const ManifestLayer& l : m.layers)
        if (l.bitCount == 24)
            colourLayers.push_back(file + ": layer " + std::to_string(l.index) + " (" + l.name + ")");
    warnSkipped(inv, file, m.skipped);
    return doc;
}

// Whether --from names an OpenRaster file rather than a manifest: its name
// ends in .ora, or it begins as a zip archive does.
bool isOpenRaster(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".ora") return true;
    if (path == "-") return false;
    std::FILE* f = openFile(path, "rb");
    if (f == nullptr) return false;
    char head[4] = {};
    const bool zip = std::fread(head, 1, 4, f) == 4 && std::memcmp(head, "PK\3\4", 4) == 0;
    std::fclose(f);
    return zip;
}

// Runs `write`, a document made of what a file says (a manifest, an
// OpenRaster stack) when `fromFile`: a plan the writer refuses (too many
// layers, a name too long, a place off the canvas) is then that file's
// content, status 1, not the usage error (2) it is when the command line
// gave it.
void writeFromFiles(bool fromFile, const std::function<void()>& write) {
    try {
        write();
    } catch (const Error& e) {
        if (!fromFile || e.kind() != ErrorKind::Usage) throw;
        throw Error(e.what(), ErrorKind::Input);
    }
}

}  // namespace

const Verb& createVerb() {
    static const Verb verb{
        "create",
        "a document from PNGs or an export's manifest",
        {"create OUT.qvl [--canvas WxH] [--depth 8|24] [--strict]\n"
         "           --layer FILE.png [--at X,Y] [--opacity P] [--name S]\n"
         "           [--property HEX] ...",
         "create OUT.qvl --from document.json [--canvas WxH] [--depth 8|24]\n"
         "           [--allow-outside] [--strict]",
         "create OUT.qvl --from FILE.ora [--strict] [the same options]"},
        R"(Builds a document from PNG files, one layer each, layer 0 first (bottom).
--at, --opacity, --name and --property after a --layer apply to that layer.
A PNG's alpha becomes the layer's mask (no mask when fully opaque). With
--depth 24 (the default) colour PNGs become 24-bit layers and gray PNGs 8-bit
layers; with --depth 8 every layer is 8-bit gray (colour becomes its BT.601
luma). The canvas defaults to the smallest, from 0,0, that reaches every
layer's right and bottom edge; what lies left of or above 0,0, or outside a
--canvas, is off the canvas.
--from makes the document that qvl export wrote document.json for: its
canvas and depth, and per layer the PNG beside it with its name, position,
opacity, property and mask (kept even where every mask byte is 255). What
export could not write (empty layers, layers no picture shows) is not made,
with a warning. --canvas and --depth still apply. The PNGs must be regular
files in the manifest's folder or below it (after symbolic links and '..'),
unless --allow-outside is given; a manifest may be at most 16 MiB and hold
at most 65536 values nested 64 deep.
--from FILE.ora makes the document of an OpenRaster file's layer stack: its
canvas, and per raster layer (the stack's top first becomes the highest
index; nested stacks in their place) its PNG with its name, position and
opacity (to the nearest percent); the PNG's alpha becomes the mask. What a
document cannot hold is named in a warning, or refused with --strict: other
blend modes (made normal), hidden layers (kept at opacity 0), vector and
text layers (left out). The archive and its stack.xml are read within fixed
limits (entries, sizes, XML depth; no DTD or entities), entry paths never
leave the archive, and nothing is written unless every layer was read.
A layer's name is stored as Latin-1, at most 256 characters: characters
outside Latin-1, bytes that are not UTF-8 and zero bytes are stored as '?',
with a warning that names the layer and the characters; --strict refuses
them instead, whatever gives the layers.
The PNGs are read one at a time, a row at a time, so memory stays at a few
rows and one layer's coded mask whatever their size. A PNG may be at most
65535 pixels wide and high and have at most --max-pixels pixels.)",
        {
            {"--canvas", "WxH", "the canvas size (default: what the layers reach)"},
            {"--depth", "8|24", "bits per pixel of the document (default 24)"},
            {"--layer", "FILE.png", "a layer from a PNG (repeat for each layer)", true},
            {"--at", "X,Y",
             "the layer's top-left corner on the canvas (default: the PNG's own\noffset, its oFFs chunk, "
             "else 0,0)",
             true},
            {"--opacity", "P", "opacity in percent, 0 to 100 (default 100)", true},
            {"--name", "S",
             "layer name (default: the file name without extension); stored as\nLatin-1, '?' (and a warning) "
             "for characters outside it",
             true},
            {"--property", "HEX", "the layer's 32-bit property value (default 0)", true},
            {"--from", "FILE",
             "document.json: the layers, canvas and depth that qvl export wrote;\nFILE.ora: an OpenRaster "
             "file's "
             "layer stack"},
            {"--allow-outside", nullptr,
             "with --from document.json, read PNGs outside the manifest's folder too\n(absolute paths, "
             "'..', symbolic links that lead out)"},
            {"--strict", nullptr,
             "refuse what a document cannot hold as it is instead of a warning: names\noutside Latin-1; with "
             "--from FILE.ora also a stack it cannot hold"},
            {"--no-clobber", nullptr, "refuse to replace an existing file"},
            {"--force", nullptr, "replace a read-only file too; accept a name not ending in .qvl"},
        },
        {
            {"qvl export build/samples/sample.qvl layers/ && qvl create copy.qvl --from layers/document.json",
             "the round trip"},
            {"qvl export build/samples/sample.qvl --layer Sun sun.png && qvl create sun.qvl --canvas 320x200 "
             "--layer sun.png --opacity 50 --name Sun",
             "one layer, placed where it was"},
        },
    };
    return verb;
}

int create(const Invocation& inv) {
    const Parsed args(createVerb(), inv.args);
    PngDocument doc;
    std::vector<std::vector<std::string>> layerOptionsSeen;  // per layer, the options given
    std::optional<fs::path> from;
    for (const Parsed::Item& item : args.items()) {
        if (item.option == nullptr) continue;
        const std::string opt = item.option->name;
        if (opt == "--layer") {
            if (doc.layers.size() == static_cast<size_t>(kMaxLayers))
                usage("create", "a document holds at most " + std::to_string(kMaxLayers) + " layers");
            PngLayerSource src;
            src.png = pathFromUtf8(item.text);
            src.placeAtOffset = true;
            doc.layers.push_back(std::move(src));
            layerOptionsSeen.emplace_back();
        } else if (isLayerOption(opt)) {
            if (doc.layers.empty()) usage("create", opt + " must follow the --layer it belongs to");
            auto& seen = layerOptionsSeen.back();
            if (std::find(seen.begin(), seen.end(), opt) != seen.end())
                usage("create", opt + " is given twice for layer " + std::to_string(doc.layers.size() - 1) +
                                    " (" + printableText(doc.layers.back().png.string()) + "); give it once");
            seen.push_back(opt);
            applyLayerOption(doc.layers.back(), opt, item.text);
        } else if (opt == "--from") {
            from = pathFromUtf8(item.text);
        }
    }
    const std::vector<std::string>& positional = args.positional();
    if (positional.empty()) usage("create", "missing OUT.qvl");
    if (positional.size() > 1) usage("create", "too many arguments: one OUT.qvl, and each PNG after --layer");
    const fs::path out = pathFromUtf8(positional.front());
    OutputPolicy policy = readOutputPolicy("create", args);
    if (from && !doc.layers.empty())
        usage("create", "--from and --layer are two ways to give the layers; give one");
    if (!from && doc.layers.empty()) usage("create", "needs at least one --layer FILE.png");
    std::optional<std::pair<uint32_t, uint32_t>> canvas;
    const bool ora = from && isOpenRaster(*from);
    const bool strict = args.has("--strict");
    if (args.has("--allow-outside") && (!from || ora))
        usage("create", "--allow-outside goes with --from document.json");
    if (auto v = args.value("--canvas")) {
        const auto [w, h] = parsePair("create", "--canvas", *v, 'x', 1, kMaxCanvas);
        canvas.emplace(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    }
    std::optional<int> depth;
    if (auto v = args.value("--depth")) {
        depth = static_cast<int>(parseInteger("create", "--depth", *v, 8, 24));
        if (depth != 8 && depth != 24) usage("create", "--depth must be 8 or 24");
    }
    checkOutput("create", out, ".qvl", policy);
    // The manifest or OpenRaster file is an input too: refused as the output before it is read,
    // and each PNG it names before that is read (writePngDocument).
    if (from) policy.inputs.push_back(*from);
    refuseSameFile(policy.inputs, out);
    std::vector<std::string> colourLayers;
    std::optional<ScratchFolder> scratch;
    std::optional<OraDocument> oraDoc;
    if (ora) {
        scratch.emplace(from->string());
        oraDoc =
            readOraDocument(*from, *scratch, inv.limits, strict, [&](const std::string& w) { warn(inv, w); });
        doc = oraDoc->document;
    } else if (from) {
        doc = fromManifest(*from, inv, args.has("--allow-outside"), colourLayers);
    }
    if (canvas) std::tie(doc.canvasWidth, doc.canvasHeight) = *canvas;
    if (depth) doc.depth = *depth;
    if (doc.layers.empty()) fail(from->string(), "lists no layer", ErrorKind::Input);
    if (doc.depth == 8)
        for (const std::string& l : colourLayers)
            warn(inv, l + " was 24-bit colour: in an 8-bit document it is gray");
    // Names that Latin-1 cannot hold as given, before anything is read.
    for (size_t i = 0; i < doc.layers.size(); ++i) {
        const std::string loss = nameLoss(layerName(doc.layers[i]));
        if (loss.empty()) continue;
        // An OpenRaster layer's PNG is a copy of the archive's entry: named by its index only.
        const std::string layer =
            "layer " + std::to_string(i) + (ora ? "" : " (" + doc.layers[i].png.string() + ")") + ": " + loss;
        if (strict) fail(out.string(), layer + " (refused: strict)", ErrorKind::Usage);
        warn(inv, out.string() + ": " + layer);
    }

    std::optional<Progress> progress;
    try {
        writeFromFiles(from.has_value(), [&] {
            writePngDocument(
                doc, out, inv.limits,
                [&](uint64_t done, uint64_t total) {
                    if (!progress) progress.emplace("creating", total);
                    progress->set(done);
                },
                OutputOptions{.noClobber = policy.noClobber, .inputs = policy.inputs});
        });
    } catch (const Error& e) {
        if (oraDoc) oraDoc->rethrow(e);  // naming the file's entries, not their copies
        throw;
    }
    verbose(inv, writtenText(out, std::to_string(doc.layers.size()) + " layer" +
                                      (doc.layers.size() == 1 ? "" : "s") + ", " + std::to_string(doc.depth) +
                                      "-bit"));
    return kSuccess;
}

}  // namespace qvl::tool
