// qvl flatten FILE... OUT.png|OUTDIR [--background COLOUR] [--size WxH] [--layers SEL] [--exclude SEL]
#include "Cli.h"
#include "Progress.h"
#include "Verbs.h"
#include "host/base/Os.h"
#include "host/base/Text.h"
#include "host/compose/Composite.h"
#include "host/formats/OutputFormat.h"
#include "host/frontend/Options.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;

// What the command line asks of the picture; read in one place.
struct FlattenSettings {
    std::optional<Rgba> background;
    RenderOptions size;
    Selection selection;
    OutputPolicy policy;
    PngCompression compression = PngCompression::Default;
    bool alpha = false;  // RGBA whatever the picture
};

FlattenSettings readSettings(const Parsed& args) {
    FlattenSettings s;
    try {
        if (auto v = args.value("--background")) s.background = parseBackground(*v, "--background");
        if (auto v = args.value("--size")) {
            const Size size = parseSize(*v, "--size");
            s.size.width = size.width;
            s.size.height = size.height;
            s.size.fit = true;
        }
    } catch (const Error& e) {
        usage("flatten", e.what());
    }
    s.compression = readCompression("flatten", args);
    s.alpha = args.has("--alpha");
    s.selection = readSelection("flatten", args, "--layers");
    s.policy = readOutputPolicy("flatten", args);
    return s;
}

// The one place a flattened picture goes out, in `format` (a row of the
// output table that holds pictures): writeRendered, RGBA with --alpha;
// returns its channels.
int writeFlattened(OutputFile out, const OutputFormat& format, Render& render, Budget& budget,
                   const FlattenSettings& s, Progress& progress) {
    WriteOptions write;
    write.compression = s.compression;
    const WorkProgress shown = [&](uint64_t done, uint64_t total) { progress.reset(done, total); };
    return writeRendered(std::move(out), format, render, budget, write, s.alpha, shown);
}

// The format a flattened picture is written in: the one its name ends in,
// when that holds pictures; else PNG (a name without a picture's suffix
// needs --force, as before, which also writes a PNG under a layered
// format's name).
const OutputFormat& pictureFormat(const fs::path& target, const OutputPolicy& policy) {
    const OutputFormat* byName = formatForPath(target);
    if (byName != nullptr && byName->picture == nullptr && policy.force) return *formatNamed("png");
    if (byName != nullptr && byName->picture == nullptr)
        usage("flatten", printableText(target.string()) + ": " + byName->title +
                             " holds layers, and flatten writes a flat picture (" +
                             formatNames(holdsPicture) + "): use qvl convert for layers");
    return byName != nullptr ? *byName : *formatNamed("png");
}

void flattenOne(const std::string& file, const fs::path& target, const FlattenSettings& s, ModuleOnce& module,
                const Invocation& inv) {
    // The output is made before anything is read: a folder that does not
    // exist is reported at once, and the input is never written over.
    const OutputFormat& format = target == "-" ? *formatNamed("png") : pictureFormat(target, s.policy);
    OutputFile output =
        openOutput("flatten", target, format.suffix(), s.policy, {.seekable = format.seekable});
    OpenDocument open(file, module, inv);
    DescribeOptions options;
    options.background = s.background;
    if (s.selection.given()) options.layers = chooseLayers(s.selection, readLayerList(open.doc), file);
    // The size and the pixel limit are refused before the layers are described.
    Render::checkSize(open.doc.image(), open.budget, s.size, open.source.name());
    const DocumentDescription described(module.get(), open.source, open.doc, std::move(options));
    // A gray picture is made in gray + alpha, or gray, and written as the
    // same file: half or a quarter of an RGBA canvas.
    RenderOptions size = s.size;
    size.channels = described.renderChannels();
    Render render(described, open.budget, size);
    for (const std::string& w : described.warnings()) warn(inv, w);
    Progress progress("flattening", 1);
    const int channels = writeFlattened(std::move(output), format, render, open.budget, s, progress);
    verbose(inv, writtenText(target, std::to_string(render.width()) + "x" + std::to_string(render.height()) +
                                         " " + channelsText(channels) + ", " +
                                         std::to_string(described.layers().size()) + " layers composited"));
}

}  // namespace

const Verb& flattenVerb() {
    static const Verb verb{
        "flatten",
        "the layers composited into a PNG or preview",
        {"flatten FILE OUT.png [--background COLOUR] [--size WxH] [--alpha]\n"
         "            [--compression fast|default|best]\n"
         "            [--layers SEL] [--exclude SEL] [--no-clobber | --force]",
         "flatten FILE... OUTDIR [the same options]"},
        R"(Composites the layers onto the canvas in index order, layer 0 at the
bottom, with coverage = opacity x mask, clipped to the canvas. The blend is
plain "over" on straight alpha; the layer property is not interpreted.
Without --background the canvas starts transparent. The PNG is RGBA unless
the picture is opaque: with an opaque --background, or when a layer at full
opacity without a mask covers the whole canvas, it is RGB, or gray for an
8-bit document whose layers (and background) are all gray; a preview
(--size) is made whole first and its own pixels decide. Layers no picture
shows are left out with a warning. A full-size picture larger than
--max-pixels is refused before any work. With several documents, or when
OUT is a folder (an existing one, or a name ending in /), each document
becomes OUTDIR/NAME.png, named from its file name; a failed one is reported
and the rest go on.)",
        {
            {"--background", "COLOUR",
             "under the layers: #RGB, #RGBA, #RRGGBB, #RRGGBBAA or a CSS colour name\n(white, steelblue, "
             "transparent)"},
            {"--size", "WxH",
             "a preview fitted within W x H, the canvas's aspect kept (never larger\n"
             "than the canvas): each pixel is the area average of the full-size\n"
             "picture, made in one pass over the stored rows, so it costs what the\n"
             "file holds whatever size the canvas claims"},
            {"--alpha", nullptr, "write RGBA whatever the picture"},
            {"--compression", "LEVEL",
             "fast, default or best: rows are filtered adaptively and deflated on all\n"
             "cores, the strategy chosen by a trial on a sample; default keeps the size\n"
             "of zlib level 6 within 1 %, fast (level 1) is quicker for larger files,\n"
             "best (level 9) smaller and slower"},
            {"--layers", "SEL", "composite only these layers", false, "--layer"},
            {"--exclude", "SEL", "leave these layers out"},
            {"--no-clobber", nullptr, "refuse to replace an existing file"},
            {"--force", nullptr, "replace read-only files too; accept a file name not ending in .png"},
        },
        {
            {"qvl flatten build/samples/sample.qvl flat.png --background white", "on white, as RGB"},
            {"qvl flatten build/samples/sample.qvl preview.png --size 64x64", "a preview within 64 x 64"},
            {"qvl flatten build/samples/sample.qvl sky.png --layers Sky,Sun", "two layers by name"},
            {"qvl flatten build/samples/sample.qvl - --exclude 4 | wc -c",
             "to standard output, without the kite"},
        },
    };
    return verb;
}

int flatten(const Invocation& inv) {
    const Parsed args(flattenVerb(), inv.args);
    std::vector<std::string> files = args.positional();
    if (files.size() < 2) usage("flatten", "needs FILE and OUT.png");
    const fs::path target = pathFromUtf8(files.back());
    files.pop_back();
    requireOneStandardInput("flatten", files);
    FlattenSettings settings = readSettings(args);
    settings.policy.inputs = pathsFromUtf8(files);
    ModuleOnce module(inv);

    return forEachOutput(
        "flatten", files, target, [] { return std::string(".png"); },
        [&](const std::string& file, const fs::path& out) { flattenOne(file, out, settings, module, inv); });
}

}  // namespace qvl::tool
