// qvl convert FILE... OUT.psd|OUT.psb|OUT.png|OUTDIR [--format NAME] [--masks layer|alpha] [--layers SEL]
#include "Cli.h"
#include "Progress.h"
#include "Verbs.h"
#include "host/base/Os.h"
#include "host/base/Text.h"
#include "host/formats/OutputFormat.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;

// Converts layered documents into another format, or into a QVL document of chosen layers. The
// command line is parsed once into settings that every input shares; then each input goes through
// one function that opens its output, picks a reader by the input's name, narrows the layers and
// hands the result to the writer. The output format is settled either before the loop, for a
// single file, or by a callback when documents go into a folder. Bad options end in a usage error
// before any document is read.
struct ConvertSettings {
    const OutputFormat* format = nullptr;  // --format; else by each output's suffix
    WriteOptions write;
    Selection selection;
    // Its inputs are still empty when readSettings returns; convert fills them in before the first
    // output is opened.
    OutputPolicy policy;
};

ConvertSettings readSettings(const Parsed& args) {
    ConvertSettings s;
    if (auto v = args.value("--format")) {
        // A null result means an unknown name; it must stop here, because a null format later
        // means that --format was not given.
        s.format = formatNamed(*v);
        if (s.format == nullptr)
            usage("convert", "--format '" + printableText(*v) + "' is not a format: give one of " +
                                 formatNames(nullptr) + " (qvl help formats)");
    }
    if (auto v = args.value("--masks")) {
        if (*v == "layer") {
            s.write.masks = MaskMode::Mask;
        } else if (*v == "alpha") {
            s.write.masks = MaskMode::Alpha;
        } else {
            usage("convert", "--masks '" + printableText(*v) + "' is neither layer nor alpha");
        }
    }
    s.write.compression = readCompression("convert", args);
    s.selection = readSelection("convert", args, "--layers");
    s.policy = readOutputPolicy("convert", args);
    return s;
}

// The format an output is written in: --format, else its name's suffix.
const OutputFormat& formatFor(const fs::path& target, const ConvertSettings& s) {
    // --format wins over the suffix, so OUT.png with --format psd is written as PSD.
    if (s.format != nullptr) return *s.format;
    // Tested before the suffix lookup, so that "-" gets a message of its own rather than the one
    // about an unknown suffix.
    if (target == "-")
        usage("convert", "standard output has no suffix: give --format (" + formatNames(nullptr) + ")");
    const OutputFormat* f = formatForPath(target);
    if (f == nullptr)
        usage("convert", "no format has the suffix of " + printableText(target.string()) + ": name it " +
                             "NAME.psd, NAME.psb, NAME.png or with the suffix of another of " +
                             formatNames(nullptr) + ", or give --format");
    return *f;
}

// Converts one input into one output. Both branches end with a LayeredSource in doc, so warnings,
// progress and writing are the same for every input format.
void convertOne(const std::string& file, const fs::path& target, const OutputFormat& format,
                const ConvertSettings& s, ModuleOnce& module, const Invocation& inv) {
    // The output is made before anything is read: a folder that does not
    // exist is reported at once, and the input is never written over.
    OutputFile output =
        openOutput("convert", target, format.suffix(), s.policy, {.seekable = format.seekable});
    // Goes by the input's name alone. A name of no known format, or of a format without an open
    // function, is read as a QVL document.
    const OutputFormat* input = formatForPath(file);
    // Declared outside the branch and ahead of doc, so it is destroyed after doc, which is opened
    // from it.
    std::optional<Source> source;
    std::unique_ptr<LayeredSource> doc;
    // Stays empty without a selection, and the readers are then given no list of layers.
    std::optional<std::vector<int>> chosen;
    if (input != nullptr && input->open != nullptr) {
        // Another layered format: its reader chooses among its own layers.
        const Module& m = module.get();
        if (s.selection.given()) {
            // Opened once without a choice just to learn the layer names; the selection turns
            // these into indices for the second open. This first reader is gone before that one
            // starts.
            const std::unique_ptr<LayeredSource> all = input->open(m, file, inv.limits, std::nullopt);
            std::vector<std::string> names;
            for (const LayerDesc& d : all->layers()) names.push_back(d.name);
            chosen = s.selection.resolve(names, file);
        }
        doc = input->open(m, file, inv.limits, chosen);
    } else {
        source.emplace(Source::file(pathFromUtf8(file)));
        const Module& m = module.get();
        // The stream and Document here serve only to list the layers and end with this block;
        // openQvlSource then starts afresh from the source.
        if (s.selection.given()) {
            StreamPtr stream = source->open();
            Document d(m, *stream);
            chosen = chooseLayers(s.selection, readLayerList(d), file);
        }
        doc = openQvlSource(m, *source, inv.limits, chosen);
    }
    for (const std::string& w : doc->warnings()) warn(inv, w);
    Progress progress("converting", 1);
    // A copy, because the settings are shared by all documents while the callback set next refers
    // to this call's own progress object.
    WriteOptions write = s.write;
    // The total is known only once the writer reports it, so each call passes it along with the
    // count done, replacing the 1 given above.
    write.progress = [&](uint64_t done, uint64_t total) { progress.reset(done, total); };
    // The conversion itself runs here, as an argument of the message, so this statement must stay
    // even if the message is not wanted.
    verbose(inv, writtenText(target, writeDocument(std::move(output), format, *doc, write)));
}

}  // namespace

const Verb& convertVerb() {
    static const Verb verb{
        "convert",
        "the layers into a PSD, PSB or another format",
        {"convert FILE OUT [--format NAME] [--masks layer|alpha]\n"
         "            [--compression fast|default|best]\n"
         "            [--layers SEL] [--exclude SEL] [--no-clobber | --force]",
         "convert FILE... OUTDIR --format NAME [the same options]"},
        R"(Writes the document in another format, chosen by the output's suffix
(OUT.psd, OUT.psb, OUT.ora, OUT.png) or by --format (qvl help formats
lists them).
A layered format gets one layer for each layer of the document, in the
same order, layer 0 at the bottom, with its position (off the canvas too),
size, opacity and name, and the composite as flatten makes it beside them;
a mask stays the layer's mask where the format has layer masks, unless
--masks alpha bakes it into the layer's transparency (OpenRaster has no
masks: there it is always baked into alpha). A PSD holds canvases
of up to 30000 pixels a side; larger ones are written as PSB (NAME.psb). A
picture format (png) gets the composite, as flatten writes it. Layers no
picture shows, and empty ones, are left out with a warning. FILE may also
be an OpenRaster file (FILE.ora), read as create --from reads it, and OUT
a QVL document (OUT.qvl): of such a file, or of the layers chosen. With
several documents, or when OUT is a folder (an existing one, or a name
ending in /), each document becomes OUTDIR/NAME.EXT in the format --format
names; a failed one is reported and the rest go on.)",
        {
            {"--format", "NAME",
             "the output's format whatever its name: png, psd, psb, ... (qvl help formats)"},
            {"--masks", "HOW",
             "layer (the default): a mask is the layer's layer mask; alpha: baked into\n"
             "the layer's transparency, for readers that ignore layer masks"},
            {"--compression", "LEVEL", "fast, default or best, for the PNGs written (as flatten takes it)"},
            {"--layers", "SEL", "convert only these layers", false, "--layer"},
            {"--exclude", "SEL", "leave these layers out"},
            {"--no-clobber", nullptr, "refuse to replace an existing file"},
            {"--force", nullptr, "replace read-only files too; accept a name without the format's suffix"},
        },
        {
            {"qvl convert build/samples/sample.qvl sample.psd", "every layer into a PSD"},
            {"qvl convert build/samples/sample.qvl flat.psd --masks alpha --exclude Kite",
             "masks as transparency, without the kite"},
            {"qvl convert build/samples/sample.qvl - --format psd | wc -c", "to standard output"},
            {"qvl convert build/samples/sample.qvl sky.qvl --layers Sky,Sun",
             "a document of two of its layers"},
        },
    };
    return verb;
}

int convert(const Invocation& inv) {
    const Parsed args(convertVerb(), inv.args);
    std::vector<std::string> files = args.positional();
    if (files.size() < 2) usage("convert", "needs FILE and OUT (OUT.psd, OUT.psb, OUTDIR, ...)");
    // The last name is the output and is taken off the list: for a.qvl b.qvl out/ the inputs left
    // are a.qvl and b.qvl.
    const fs::path target = pathFromUtf8(files.back());
    files.pop_back();
    requireOneStandardInput("convert", files);
    ConvertSettings settings = readSettings(args);
    // Must come before the first openOutput, which receives this policy and needs the inputs to
    // keep them from being written over.
    settings.policy.inputs = pathsFromUtf8(files);
    ModuleOnce module(inv);

    // One output: its format by its suffix (or --format), known before any
    // document is read; a folder: --format's.
    const OutputFormat* format =
        writesIntoFolder(target, files.size()) || files.size() > 1 ? nullptr : &formatFor(target, settings);
    // The first callback supplies the suffix for names made inside a folder, the second converts
    // one document. Both capture format by reference, so what the first sets the second sees.
    return forEachOutput(
        "convert", files, target,
        [&] {
            // Inside a folder there is no output name to take a suffix from, so only --format can
            // decide.
            if (settings.format == nullptr)
                usage("convert",
                      "documents going into a folder need --format (" + formatNames(nullptr) + ")");
            // Replaces the null left above for this case; the second callback dereferences the
            // pointer without a test.
            format = settings.format;
            return std::string(format->suffix());
        },
        [&](const std::string& file, const fs::path& out) {
            // The one ModuleOnce is passed to every conversion rather than made anew for each
            // document.
            convertOne(file, out, *format, settings, module, inv);
        });
}

}  // namespace qvl::tool
