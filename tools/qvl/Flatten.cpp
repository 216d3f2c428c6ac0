// qvl flatten FILE... OUT.png|OUTDIR [--background COLOUR] [--size WxH] [--layers SEL] [--exclude SEL]
#include "Cli.h"
#include "Progress.h"
#include "Verbs.h"
#include "host/Colour.h"
#include "host/Composite.h"
#include "host/Png.h"
#include "host/Text.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;

// What the command line asks of the picture; read in one place.
struct FlattenSettings {
    FlattenOptions options;        // background (when opaque), size
    std::optional<Rgba> underlay;  // a background that is not opaque, put under the composite
    Selection selection;
    OutputPolicy policy;
};

FlattenSettings readSettings(const Parsed& args) {
    FlattenSettings s;
    if (auto v = args.value("--background")) {
        const std::optional<Rgba> c = parseColour(*v);
        if (!c)
            usage("flatten", "--background '" + printableText(*v) +
                                 "' is not a colour: give #RGB, #RRGGBB, #RRGGBBAA or a name such as white");
        if (c->a == 255) {
            s.options.background = Rgb{c->r, c->g, c->b};
        } else if (c->a != 0) {
            s.underlay = c;  // fully transparent is no background at all
        }
    }
    if (auto v = args.value("--size")) {
        const auto [w, h] = parsePair("flatten", "--size", *v, 'x', 1, 65535);
        s.options.width = static_cast<uint32_t>(w);
        s.options.height = static_cast<uint32_t>(h);
        s.options.fit = true;
    }
    s.selection = readSelection("flatten", args, "--layers");
    s.policy = readOutputPolicy("flatten", args);
    return s;
}

// One straight-alpha RGBA pixel over another ("over"), rounded to nearest.
void over(uint8_t* top, const Rgba& under) {
    const uint32_t ta = top[3], ua = uint32_t{under.a} * (255 - ta);  // ua in 255ths of 255ths
    const uint32_t a255 = ta * 255 + ua;                              // the result's alpha x 255
    if (a255 == 0) return;
    const uint8_t u[3] = {under.r, under.g, under.b};
    for (int c = 0; c < 3; ++c)
        top[c] = static_cast<uint8_t>((uint64_t{top[c]} * ta * 255 + uint64_t{u[c]} * ua + a255 / 2) / a255);
    top[3] = static_cast<uint8_t>((a255 + 127) / 255);
}

// The one place a flattened picture becomes a PNG: RGB on an opaque
// background, RGBA otherwise.
void writeFlattenedPng(OutputFile out, Flattener& flat, const FlattenSettings& s, Progress& progress) {
    const int channels = s.options.background ? 3 : 4;
    PngWriter writer(std::move(out), flat.width(), flat.height(), channels);
    std::vector<uint8_t> row(static_cast<size_t>(flat.width()) * 4);
    flat.rows(
        [&](uint32_t, std::span<const uint8_t> rgba) {
            if (channels == 4 && !s.underlay) {
                writer.writeRow(rgba);
                return;
            }
            std::copy(rgba.begin(), rgba.end(), row.begin());
            if (s.underlay)
                for (size_t x = 0; x < flat.width(); ++x) over(&row[4 * x], *s.underlay);
            if (channels == 3)
                for (size_t x = 0; x < flat.width(); ++x)
                    for (size_t c = 0; c < 3; ++c) row[3 * x + c] = row[4 * x + c];
            writer.writeRow({row.data(), static_cast<size_t>(flat.width()) * static_cast<size_t>(channels)});
        },
        [&](uint64_t done, uint64_t total) { progress.reset(done, total); });
    writer.finish();
}

void flattenOne(const std::string& file, const fs::path& target, const FlattenSettings& s, ModuleOnce& module,
                const Invocation& inv) {
    // The output is made before anything is read: a folder that does not
    // exist is reported at once, and the input is never written over.
    OutputFile output = openOutput("flatten", target, ".png", s.policy);
    refuseSameFile(file, output);
    const Source source = Source::file(file);
    const Module& m = module.get();
    Budget budget(inv.limits, source.size(), source.name());
    FlattenOptions options = s.options;
    if (s.selection.given()) {
        StreamPtr stream = source.open();
        Document doc(m, *stream);
        options.layers = chooseLayers(s.selection, readLayerList(doc), file);
    }
    Flattener flat(m, source, budget, options);
    for (const std::string& w : flat.warnings()) warn(inv, w);
    Progress progress("flattening", 1);
    writeFlattenedPng(std::move(output), flat, s, progress);
    verbose(inv, writtenText(target, std::to_string(flat.width()) + "x" + std::to_string(flat.height()) +
                                         " " + (s.options.background ? "RGB" : "RGBA") + ", " +
                                         std::to_string(flat.contributing().size()) + " layers composited"));
}

}  // namespace

const Verb& flattenVerb() {
    static const Verb verb{
        "flatten",
        "the layers composited into a PNG or preview",
        {"flatten FILE OUT.png [--background COLOUR] [--size WxH]\n"
         "            [--layers SEL] [--exclude SEL] [--no-clobber | --force]",
         "flatten FILE... OUTDIR [the same options]"},
        R"(Composites the layers onto the canvas in index order, layer 0 at the
bottom, with coverage = opacity x mask, clipped to the canvas. The blend is
plain "over" on straight alpha; the layer property is not interpreted.
Without --background the canvas starts transparent and the PNG is RGBA; with
an opaque one the PNG is RGB. Layers no picture shows are left out with a
warning. A full-size picture larger than --max-pixels is refused before any
work. With several documents, or when OUT is a folder (an existing one, or
a name ending in /), each document becomes OUTDIR/NAME.png, named from its
file name; a failed one is reported and the rest go on.)",
        {
            {"--background", "COLOUR",
             "under the layers: #RGB, #RGBA, #RRGGBB, #RRGGBBAA or a CSS colour name\n(white, steelblue, "
             "transparent)"},
            {"--size", "WxH",
             "a preview fitted within W x H, the canvas's aspect kept (never larger\n"
             "than the canvas): each pixel is the area average of the full-size\n"
             "picture, made in one pass over the stored rows, so it costs what the\n"
             "file holds whatever size the canvas claims"},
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
    const fs::path target = files.back();
    files.pop_back();
    requireOneStandardInput("flatten", files);
    const FlattenSettings settings = readSettings(args);
    ModuleOnce module(inv);

    std::error_code ec;
    const std::string t = target.string();
    const bool toFolder = fs::is_directory(target, ec) || (!t.empty() && t.back() == '/') ||
                          (files.size() > 1 && t != "-" && !target.has_extension());
    if (!toFolder) {
        if (files.size() > 1)
            usage("flatten", "several documents go into a folder: give OUTDIR, not " + printableText(t));
        return forEachDocument(files, [&](const std::string& file) {
            flattenOne(file, target, settings, module, inv);
            return kSuccess;
        });
    }
    refuseSameNames("flatten", files, target, ".png");
    OutputFolder folder(target);
    bool anyDone = false;
    const int status = forEachDocument(files, [&](const std::string& file) {
        flattenOne(file, folder.path() / (documentStem(file) + ".png"), settings, module, inv);
        anyDone = true;
        return kSuccess;
    });
    if (anyDone) folder.keep();
    return status;
}

}  // namespace qvl::tool
