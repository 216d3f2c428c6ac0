/*
 * Carries out the verbs show, export, flatten and create, and holds the tool's help texts. Each
 * verb walks its arguments once with a small cursor, ends the run through a thrown usage error
 * when they make no sense, and only then touches documents. Export and flatten create their
 * outputs before they read the input, so a bad target costs no decoding, and put finished files in
 * place as the last step. One memory budget per run is shared by reading the layers and encoding
 * the PNGs, so both count against the same limits. What show prints in its table passes through
 * helpers that mask control characters and count columns in code points.
 */
#include "Commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "Progress.h"
#include "host/Composite.h"
#include "host/Document.h"
#include "host/Error.h"
#include "host/OutputFile.h"
#include "host/Png.h"
#include "host/PngLayer.h"
#include "host/Writer.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;

// Throws instead of printing, so stack objects such as half-made outputs are unwound on the way
// out. A missing argument reads "show: missing FILE (see qvl show --help)". Since it does not
// return, callers use the checked value straight after the call, as parseCompression does when it
// dereferences its optional.
[[noreturn]] void usage(const std::string& verb, const std::string& message) {
    throw Error(verb + ": " + message + " (see qvl " + verb + " --help)");
}

// The verb's arguments, consumed from the front: positionals and options
// ("--opt VALUE" or "--opt=VALUE").
class Args {
  public:
    // Keeps a reference to the argument vector, not a copy: the vector must outlive this object.
    // The verbs pass inv.args, which lives for the whole call.
    Args(std::string verb, const std::vector<std::string>& args) : verb_(std::move(verb)), args_(args) {}

    // The guard for the accessors below: option(), peek(), take() and unknown() index the vector
    // without a check, so a caller asks done() or isOption() first. A lone "-" is shorter than two
    // characters and therefore counts as a positional.
    bool done() const { return at_ >= args_.size(); }
    bool isOption() const { return !done() && args_[at_].size() > 1 && args_[at_][0] == '-'; }
    // The current option's name, without "=VALUE".
    std::string option() const {
        // Without '=' find gives npos and substr returns the whole argument, so "--layer" and
        // "--layer=3" both yield "--layer".
        const std::string& a = args_[at_];
        return a.substr(0, a.find('='));
    }
    // The argument as typed, with any "=VALUE" still on it. Flags are compared with this and not
    // with option(), so "--json=1" does not match "--json" and ends up in unknown().
    const std::string& peek() const { return args_[at_]; }
    std::string take() { return args_[at_++]; }
    // Consumes the current option and returns its value.
    std::string value() {
        // Splits at the first '=', so a value may hold further ones: "--name=a=b" gives "a=b", and
        // "--name=" gives an empty value. Without '=' the next argument is taken whatever it looks
        // like, which is what lets "--at -5,3" pass a negative position.
        std::string a = take();
        if (auto eq = a.find('='); eq != std::string::npos) return a.substr(eq + 1);
        if (done()) usage(verb_, a + " needs a value");
        return take();
    }
    // Must be called before the option is taken, since it quotes the argument the cursor still
    // stands on.
    [[noreturn]] void unknown() { usage(verb_, "unknown option '" + args_[at_] + "'"); }

  private:
    std::string verb_;
    const std::vector<std::string>& args_;
    // Index of the next unread argument. It only moves forward, in take(), and equals the size of
    // the vector when all are consumed.
    size_t at_ = 0;
};

// Reads a decimal number that must fill the whole text and lie within lo and hi, both included.
// `what` is the word the message uses for the value, for example "opacity '120' is not a whole
// number from 0 to 100".
long long parseInteger(const std::string& verb, const std::string& what, const std::string& text,
                       long long lo, long long hi) {
    char* end = nullptr;
    // strtoll reports overflow through errno but leaves it alone on success, so an old value would
    // make a good number look bad.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The empty text needs its own test: strtoll returns 0 for it with end at the terminator,
    // which would otherwise pass as a zero. For "12x" end stops at the 'x', so trailing characters
    // are refused.
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        usage(verb, what + " '" + text + "' is not a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
    return v;
}

std::pair<long long, long long> parsePair(const std::string& verb, const std::string& what,
                                          const std::string& text, char sep, long long lo, long long hi) {
    // Splits at the first separator only. "64x48" gives 64 and 48; for "64x48x2" the second half
    // is "48x2", which parseInteger refuses. Both halves share one range.
    auto at = text.find(sep);
    if (at == std::string::npos) usage(verb, what + " '" + text + "' needs the form A" + sep + "B");
    return {parseInteger(verb, what, text.substr(0, at), lo, hi),
            parseInteger(verb, what, text.substr(at + 1), lo, hi)};
}

// A document file opened through the module, as every reading verb needs it:
// the file first, so that a missing file is reported as such.
struct OpenDocument {
    // The order of these members is the order of construction: doc is built from module and
    // stream, and budget asks stream for its size and name. Destruction runs backwards, so doc
    // goes before the module and stream it was made from. Moving a member breaks this without
    // changing the constructor.
    FileStream stream;
    Module module;
    Document doc;
    Budget budget;
    OpenDocument(const std::string& file, const Invocation& inv)
        : stream(file),
          module(resolveModulePath(inv.module)),
          doc(module, stream),
          budget(inv.limits, stream.size(), stream.name()) {}
};

// The two positional arguments FILE and OUT of a verb.
std::pair<std::string, fs::path> fileAndOutput(const std::string& verb,
                                               const std::vector<std::string>& positional,
                                               const char* needs) {
    // `needs` is the message for too few arguments, because export words it differently with and
    // without --layer.
    if (positional.size() < 2) usage(verb, needs);
    if (positional.size() > 2) usage(verb, "too many arguments");
    return {positional[0], positional[1]};
}

// Display width of UTF-8 text, counted in code points.
size_t textWidth(const std::string& s) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is the bytes C3 A9
    // and counts as 1. A character that a terminal draws two columns wide also counts as 1.
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A name as it may go to a terminal: control characters, C0 and C1 (U+0080
// to U+009F, which Latin-1 names can hold), become '?'.
std::string printable(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80) {
            out += '?';
            ++i;
        } else {
            out += c < 0x20 || c == 0x7F ? '?' : s[i];
        }
    }
    return out;
}

// Pads by textWidth and not by byte count, or names with accents would shift the columns after
// them. Text already as wide as the column, or wider, comes back whole; nothing is cut.
std::string padRight(const std::string& s, size_t width) {
    size_t w = textWidth(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}
std::string padLeft(const std::string& s, size_t width) {
    size_t w = textWidth(s);
    return w >= width ? s : std::string(width - w, ' ') + s;
}

std::string hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Anything without exactly three colour planes is called gray, the same test the JSON output of
// show uses for "kind".
const char* planeKind(const LayerDesc& l) { return l.colorPlanes() == 3 ? "RGB" : "gray"; }

PngCompression parseCompression(const std::string& verb, const std::string& text) {
    const std::optional<PngCompression> c = pngCompressionNamed(text);
    if (!c) usage(verb, "compression '" + text + "' is not fast, default or best");
    return *c;
}

// The channels of a flattened picture's PNG: RGBA when --alpha asks for it
// or a pixel is transparent, else RGB, or gray when it is an 8-bit
// document's picture of gray pixels. Full-size rows are written as they are
// made, so for them it is known before any is made: opaque with a
// background, or when a contributing layer at full opacity and without a
// mask covers the whole canvas (whatever lies above it is "over" an opaque
// pixel, which stays opaque); gray when every contributing layer and the
// background are. A reduced picture is made whole before it is written
// (`picture`, RGBA), so its own pixels say so as well.
int flattenChannels(const Flattener& flat, const Module& module, const Source& source,
                    const std::optional<Rgb>& background, bool alpha, std::span<const uint8_t> picture = {}) {
    // --alpha settles the answer before the document is opened a second time below.
    if (alpha) return 4;
    // Opens its own stream and Document for the layer descriptions, apart from those the Flattener
    // reads through.
    const auto stream = source.open();
    Document doc(module, *stream);
    const std::vector<LayerDesc> layers = doc.layers();
    const ImageDesc& image = flat.image();
    // Both flags start from what is known without looking at layers: a background makes the whole
    // canvas opaque, and gray is possible only in an 8-bit document. A background such as #808080
    // keeps gray, while #808081 ends it.
    bool opaque = background.has_value(), gray = image.depth() == 8;
    if (background) gray = gray && background->r == background->g && background->g == background->b;
    // The two flags combine in opposite ways. Gray needs every contributing layer to be gray, so
    // one colour layer ends it; opaque needs just one layer that covers the canvas. On a 320x200
    // canvas an unmasked layer at full opacity from -10,-10 to 330,210 is enough, but one whose
    // right edge is 319 is not. Right and bottom are widened to 64 bits so that a negative edge
    // does not compare as a huge unsigned number.
    for (int i : flat.contributing()) {
        const LayerDesc& d = layers[static_cast<size_t>(i)];
        gray = gray && d.colorPlanes() == 1;
        opaque = opaque || (d.clampedOpacity() == 255 && !d.hasMask && d.left <= 0 && d.top <= 0 &&
                            int64_t{d.right} >= image.width && int64_t{d.bottom} >= image.height);
    }
    if (!picture.empty()) {
        bool everyOpaque = true, everyGray = true;
        // Steps through RGBA pixels, four bytes each, so the span's length has to be a multiple of
        // 4. One pixel with alpha below 255 or with unequal colour bytes settles its flag for the
        // whole picture.
        for (size_t i = 0; i < picture.size(); i += 4) {
            everyOpaque = everyOpaque && picture[i + 3] == 255;
            everyGray = everyGray && picture[i] == picture[i + 1] && picture[i + 1] == picture[i + 2];
        }
        // The pixels can add opacity that the layers could not prove, for example two half-canvas
        // layers side by side. Gray is decided afresh: a colour layer that is fully hidden no
        // longer prevents it.
        opaque = opaque || everyOpaque;
        gray = image.depth() == 8 && everyGray;
    }
    // Transparency wins over gray: a gray picture with a transparent pixel is written as RGBA, not
    // as gray with alpha.
    return !opaque ? 4 : gray ? 1 : 3;
}

}  // namespace

// Builds a name from the layer's index and an ASCII form of its name: index 3 and "Sky / left"
// give "03-Sky_left.png". The index in front keeps the files of layers with equal or unusable
// names apart.
std::string layerFileName(int index, const std::string& layerName) {
    constexpr size_t kMaxStem = 48;
    std::string safe;
    for (char c : layerName) {
        // Works byte by byte, so each byte of a non-ASCII character becomes '_'. The check below
        // folds runs into one, and "a é b" comes out as "a_b". Underscores that were in the name
        // itself are folded too.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        char out = keep ? c : '_';
        if (out == '_' && !safe.empty() && safe.back() == '_') continue;
        safe += out;
    }
    // No leading dots (hidden files, "..") and no trailing separators.
    while (!safe.empty() && (safe.front() == '.' || safe.front() == '_')) safe.erase(safe.begin());
    // The cut comes before the trailing trim, because cutting at 48 can leave a '.' or '_' at the
    // new end. By now the stem is pure ASCII, so no character can be split.
    if (safe.size() > kMaxStem) safe.resize(kMaxStem);
    while (!safe.empty() && (safe.back() == '.' || safe.back() == '_')) safe.pop_back();
    // Reached for an empty name and for one made only of replaced characters or dots; ".." on
    // layer 0 becomes "00-layer.png".
    if (safe.empty()) safe = "layer";
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", index);
    return prefix + safe + ".png";
}

// qvl show FILE [--json]
int show(const Invocation& inv) {
    // Reads the arguments, then all layer descriptions, and prints only after that. Damage found
    // while listing the layers therefore throws before a single line is on stdout, and a script
    // does not receive half a JSON object.
    Args args("show", inv.args);
    std::optional<std::string> file;
    bool json = false;
    while (!args.done()) {
        if (args.isOption()) {
            if (args.peek() == "--json") {
                args.take();
                json = true;
                continue;
            }
            args.unknown();
        }
        if (file) usage("show", "too many arguments");
        file = args.take();
    }
    if (!file) usage("show", "missing FILE");

    OpenDocument open(*file, inv);
    Document& doc = open.doc;
    const ImageDesc& img = doc.image();
    const std::vector<LayerDesc> layers = doc.layers();

    if (json) {
        // The object is collected in one string and written at once. Names go through jsonString
        // and not printable, so a script gets control characters escaped instead of replaced by
        // '?'.
        std::string out = "{\n";
        out += "  \"file\": " + jsonString(*file) + ",\n";
        out += "  \"canvas\": {\"width\": " + std::to_string(img.width) +
               ", \"height\": " + std::to_string(img.height) + "},\n";
        out += "  \"depth\": " + std::to_string(img.depth()) + ",\n";
        out += "  \"channels\": " + std::to_string(img.channelCount) + ",\n";
        out += "  \"layerCount\": " + std::to_string(img.layerCount) + ",\n";
        out += "  \"layers\": [";
        for (size_t i = 0; i < layers.size(); ++i) {
            const LayerDesc& l = layers[i];
            // The separator goes before each element, not after it, so no comma trails the last
            // one.
            out += i == 0 ? "\n" : ",\n";
            out +=
                "    {\"index\": " + std::to_string(l.index) + ", \"name\": " + jsonString(l.name) +
                ", \"bounds\": {\"left\": " + std::to_string(l.left) + ", \"top\": " + std::to_string(l.top) +
                ", \"right\": " + std::to_string(l.right) + ", \"bottom\": " + std::to_string(l.bottom) +
                "}, \"width\": " + std::to_string(l.width()) + ", \"height\": " + std::to_string(l.height()) +
                ", \"planes\": " + std::to_string(l.planeCount) + ", \"kind\": \"" +
                (l.colorPlanes() == 3 ? "rgb" : "gray") + "\", \"mask\": " + (l.hasMask ? "true" : "false") +
                ", \"opacity\": " + std::to_string(l.opacity) +
                ", \"opacityPercent\": " + std::to_string(l.opacityPercent()) +
                ", \"property\": " + std::to_string(l.property) + ", \"propertyHex\": \"" +
                hex32(l.property) + "\"}";
        }
        // With no layers the bracket is closed on the same line, giving "layers": [].
        out += layers.empty() ? "]\n}\n" : "\n  ]\n}\n";
        std::fputs(out.c_str(), stdout);
        return 0;
    }

    std::printf("%s: canvas %ux%u, %d-bit, %u channel%s, %d layer%s\n", printable(*file).c_str(), img.width,
                img.height, img.depth(), img.channelCount, img.channelCount == 1 ? "" : "s", img.layerCount,
                img.layerCount == 1 ? "" : "s");
    if (layers.empty()) return 0;
    constexpr int kColumns = 11;
    struct Row {
        std::string cells[kColumns];
    };
    // Numbers are right-aligned, text left-aligned.
    constexpr bool kNumeric[kColumns] = {true, false, true,  true, true, true,
                                         true, false, false, true, false};
    std::vector<Row> rows;
    // The heading is an ordinary row, so it takes part in the width calculation and a column is at
    // least as wide as its title. The cells here, those pushed in the loop below and the flags in
    // kNumeric have to keep the same order.
    rows.push_back(
        {{"#", "name", "left", "top", "right", "bottom", "size", "planes", "mask", "opacity", "property"}});
    for (const LayerDesc& l : layers) {
        rows.push_back({{std::to_string(l.index), printable(l.name), std::to_string(l.left),
                         std::to_string(l.top), std::to_string(l.right), std::to_string(l.bottom),
                         std::to_string(l.width()) + "x" + std::to_string(l.height()),
                         std::to_string(l.planeCount) + " " + planeKind(l) + (l.hasMask ? "+mask" : ""),
                         l.hasMask ? "yes" : "no",
                         std::to_string(l.opacity) + " (" + std::to_string(l.opacityPercent()) + "%)",
                         hex32(l.property)}});
    }
    size_t width[kColumns] = {};
    // All widths must be known before the first line is printed, which is why the rows are
    // gathered first and walked twice.
    for (const Row& r : rows)
        for (int c = 0; c < kColumns; ++c) width[c] = std::max(width[c], textWidth(r.cells[c]));
    for (const Row& r : rows) {
        std::string line;
        for (int c = 0; c < kColumns; ++c) {
            if (c > 0) line += "  ";
            line += kNumeric[c] ? padLeft(r.cells[c], width[c]) : padRight(r.cells[c], width[c]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

// qvl export FILE OUTDIR | qvl export FILE --layer N OUT.png  [--compression fast|default|best]
int exportLayers(const Invocation& inv) {
    // Exports in three stages: create the output file or folder, write each layer to a completed
    // but uncommitted file, then commit them all. An exception in the first two stages leaves
    // before any commit.
    Args args("export", inv.args);
    std::vector<std::string> positional;
    // Also chooses the mode: with a value the second positional is one PNG file, without one it is
    // a folder.
    std::optional<long long> only;
    PngCompression compression = PngCompression::Default;
    while (!args.done()) {
        if (args.isOption()) {
            if (args.option() == "--layer") {
                // A first range check that needs no document. Whether the layer exists is checked
                // again once the layer count is known.
                only = parseInteger("export", "layer", args.value(), 0, 31);
                continue;
            }
            if (args.option() == "--compression") {
                compression = parseCompression("export", args.value());
                continue;
            }
            args.unknown();
        }
        positional.push_back(args.take());
    }
    // Has to wait for the end of the argument loop, since --layer may stand after the positionals
    // and decides which message fits.
    const auto [file, target] =
        fileAndOutput("export", positional, only ? "needs FILE and OUT.png" : "needs FILE and OUTDIR");
    // The one output of --layer is made before anything is read.
    // The outputs are made before anything is read: the one file of
    // --layer, or the folder (removed again when the export fails or is
    // stopped by a signal).
    std::optional<OutputFile> single;
    std::optional<OutputFolder> folder;
    if (only) {
        single.emplace(target);
        // Without this, naming the input as OUT.png would replace the document with its own layer.
        refuseSameFile(file, *single);
    } else {
        folder.emplace(target);
    }
    OpenDocument open(file, inv);
    Document& doc = open.doc;
    if (only && *only >= doc.layerCount())
        usage("export", "layer " + std::to_string(*only) + " does not exist in " + file + " (it has " +
                            std::to_string(doc.layerCount()) + ")");

    std::vector<int> indices;
    if (only) {
        indices.push_back(static_cast<int>(*only));
    } else {
        for (int i = 0; i < doc.layerCount(); ++i) indices.push_back(i);
    }

    uint64_t total = 0;
    // Progress is measured in rows over all chosen layers. A negative height counts as 0, because
    // converted to an unsigned number it would make the total enormous.
    for (int i : indices) total += static_cast<uint64_t>(std::max(doc.beginLayer(i).height(), 0));
    Progress progress("exporting", total);
    // Every file is written under a temporary name first and put in place
    // only once all of them are complete.
    std::vector<std::unique_ptr<PngWriter>> pending;
    uint64_t base = 0;
    for (int i : indices) {
        const LayerDesc& d = doc.beginLayer(i);
        const int32_t rows = d.height();
        // Layers with no pixels to give are treated by mode: asked for by number it is an error,
        // as nothing would be written, while in a folder export it is a notice on stderr and the
        // other layers go on.
        if (d.content() != LayerContent::Pixels) {
            const std::string why = d.content() == LayerContent::Empty
                                        ? "is empty"
                                        : d.storage.notShownReason();
            if (only) throw Error(file + ": layer " + std::to_string(i) + " " + why + "; there is nothing to export");
            std::fprintf(stderr, "qvl: %s: layer %d %s, not exported\n", file.c_str(), i, why.c_str());
            // Skipped rows were counted in the total, so they are added here as well; otherwise
            // the display would end short of it.
            base += static_cast<uint64_t>(std::max(rows, 0));
            continue;
        }
        // The callback counts rows within this layer, and base holds the rows of the layers before
        // it. With 200 rows done earlier and 50 of this layer, 250 is shown.
        LayerPixels px = doc.readLayer(
            i, open.budget, [&](int32_t done, int32_t) { progress.set(base + static_cast<uint64_t>(done)); });
        base += static_cast<uint64_t>(rows);
        const int channels = px.channels();
        // Moving out of `single` is sound because indices has exactly one entry with --layer, so
        // this branch runs once. A second pass would find an emptied file object.
        OutputFile out = only ? std::move(*single) : OutputFile(target / layerFileName(i, px.info.name));
        PngWriteOptions png;
        png.compression = compression;
        // Points at the budget the layer was read with, so encoder memory is charged on top of the
        // pixels still held. The budget belongs to `open`, which is declared before the writers
        // and so outlives them.
        png.budget = &open.budget;
        auto writer = std::make_unique<PngWriter>(std::move(out), static_cast<uint32_t>(px.info.width()),
                                                  static_cast<uint32_t>(px.info.height()), channels, png);
        // Interleaved by the encoding threads as they take the rows: the
        // layer is held once, as planes.
        writer->writeRows(static_cast<uint32_t>(px.info.height()), [&px](uint32_t y, std::span<uint8_t> row) {
            px.interleavedRow(static_cast<int32_t>(y), row);
        });
        // Done inside the loop because the row callback refers to px, which ends with this
        // iteration. Only the finished writer is kept for the commit, so the planes of one layer
        // at a time are in memory.
        writer->complete();
        pending.push_back(std::move(writer));
    }
    // Starts only after every layer was read and encoded. The folder is kept last, so a commit
    // that throws still leaves it marked for removal.
    for (auto& w : pending) w->commit();
    if (folder) folder->keep();
    return 0;
}

// qvl flatten FILE OUT.png [--background #RRGGBB] [--size WxH] [--alpha] [--compression fast|default|best]
int flatten(const Invocation& inv) {
    // Takes one of two routes after the shared setup: a reduced picture is built whole in memory
    // and then encoded, a full-size one goes to the encoder row by row.
    Args args("flatten", inv.args);
    std::vector<std::string> positional;
    FlattenOptions options;
    PngCompression compression = PngCompression::Default;
    bool alpha = false;
    while (!args.done()) {
        if (args.isOption()) {
            if (args.option() == "--compression") {
                compression = parseCompression("flatten", args.value());
                continue;
            }
            if (args.peek() == "--alpha") {
                args.take();
                alpha = true;
                continue;
            }
            if (args.option() == "--background") {
                std::string v = args.value();
                // The '#' is optional, which spares users from quoting it in a shell; the message
                // below shows the text as it was typed.
                std::string hex = !v.empty() && v[0] == '#' ? v.substr(1) : v;
                char* end = nullptr;
                unsigned long c = std::strtoul(hex.c_str(), &end, 16);
                if (hex.size() != 6 || *end != '\0')
                    usage("flatten", "background '" + v + "' is not #RRGGBB");
                // Each cast keeps the low 8 bits of the shifted number. For 1E90FF, c >> 16 is 1E,
                // c >> 8 is 1E90 and becomes 90, and c itself becomes FF.
                options.background =
                    Rgb{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
                continue;
            }
            if (args.option() == "--size") {
                // The pair is a box to fit into, as `fit` says, and not the final size: later code
                // asks flat.width() and flat.height() for that.
                const auto [w, h] = parsePair("flatten", "size", args.value(), 'x', 1, kMaxCanvas);
                options.width = static_cast<uint32_t>(w);
                options.height = static_cast<uint32_t>(h);
                options.fit = true;
                continue;
            }
            args.unknown();
        }
        positional.push_back(args.take());
    }
    const auto [file, out] = fileAndOutput("flatten", positional, "needs FILE and OUT.png");
    // The output is made before anything is read: a folder that does not
    // exist is reported at once, and the input is never written over.
    OutputFile output(out);
    refuseSameFile(file, output);
    // A Source and not an open stream, because the document is opened more than once:
    // flattenChannels opens it again after the Flattener was built from it.
    const Source source = Source::file(file);
    const Module module(resolveModulePath(inv.module));
    Budget budget(inv.limits, source.size(), source.name());
    Flattener flat(module, source, budget, options);
    // Printed before any pixel is composited, so the user learns what is left out even if the run
    // fails later.
    for (const std::string& w : flat.warnings()) std::fprintf(stderr, "qvl: %s\n", w.c_str());

    PngWriteOptions png;
    png.compression = compression;
    png.rgbaRows = true;  // the writer takes the channels it keeps from the RGBA rows
    png.budget = &budget;
    // The 1 only stands in until the first callback, which gives the real total to reset() along
    // with the work done.
    Progress progress("flattening", 1);
    const WorkProgress shown = [&](uint64_t done, uint64_t total) { progress.reset(done, total); };
    if (flat.reduced()) {
        // Made whole first, as a reduced picture always is, so that its
        // pixels choose the channels; the writer reads it where it is.
        const std::string& name = source.name();
        // The sizes are multiplied with checks, since a wrapped product would allocate too little
        // for the picture. A 64x40 preview takes 256 bytes a row and 10240 in all.
        const size_t rowBytes = checkedSize(checkedProduct(flat.width(), 4, name), name);
        const uint64_t bytes = checkedProduct(rowBytes, flat.height(), name);
        // Reserved before the allocation, so a picture over the limit is refused before its memory
        // is requested. The object must stay alive as long as the buffer; being declared first, it
        // is released after it.
        const Reservation memory = budget.reserve(bytes, "the reduced picture");
        const size_t size = checkedSize(bytes, name);
        // The buffer is not zeroed, so its bytes mean nothing until flat.into() has filled it; the
        // channel choice and the writer both read it only after that.
        const auto picture = std::make_unique_for_overwrite<uint8_t[]>(size);
        flat.into(picture.get(), rowBytes, shown);
        const std::span<const uint8_t> pixels(picture.get(), size);
        PngWriter writer(std::move(output), flat.width(), flat.height(),
                         flattenChannels(flat, module, source, options.background, alpha, pixels), png);
        writer.writeRows(pixels);
        writer.finish();
        return 0;
    }
    PngWriter writer(std::move(output), flat.width(), flat.height(),
                     flattenChannels(flat, module, source, options.background, alpha), png);
    // Each row goes from the Flattener straight to the writer, so the full-size picture is not
    // held here. The channel count above was therefore fixed without seeing a pixel.
    flat.rows([&](uint32_t, std::span<const uint8_t> rgba) { writer.writeRow(rgba); }, shown);
    writer.finish();
    return 0;
}

// A layer property as written after --property: up to 32 bits in
// hexadecimal, with or without 0x.
uint32_t parseProperty(const std::string& text) {
    // Drops the prefix before checking the digits. A bare "0x" leaves nothing and is refused, and
    // in "0x0x5" the second 'x' fails the digit test.
    const std::string hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // The cast is required: isxdigit is undefined for negative values, which a plain char above
    // 0x7F can have.
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (hex.empty() || !std::all_of(hex.begin(), hex.end(), isHex))
        usage("create", "property '" + text + "' is not hexadecimal");
    // Counts digits after the leading zeros, so long but small values pass: "0x0000000012" has ten
    // digits, the first nonzero one at index 8, which leaves 2. For all zeros find gives npos, min
    // turns it into the length, and the count is 0.
    const size_t digits = hex.size() - std::min(hex.find_first_not_of('0'), hex.size());
    if (digits > 8) usage("create", "property '" + text + "' is larger than 32 bits (at most 0xFFFFFFFF)");
    // At most eight significant digits are left, so the value fits and the cast loses nothing.
    return static_cast<uint32_t>(std::strtoull(hex.c_str(), nullptr, 16));
}

// qvl create OUT.qvl [--canvas WxH] [--depth 8|24] --layer FILE.png [--at X,Y] [--opacity P] [--name S]
//            [--property HEX] ...
int create(const Invocation& inv) {
    // Collects the whole description in `doc` first and writes in one call at the end. Options are
    // applied in the order given, and layers are stacked in the order of their --layer.
    Args args("create", inv.args);
    std::optional<fs::path> out;
    PngDocument doc;
    // Gives the layer that --at, --opacity, --name and --property apply to: the latest --layer.
    // The reference is into a vector, so it must not be kept past the next --layer, which may move
    // the elements.
    auto current = [&](const std::string& opt) -> PngLayerSource& {
        if (doc.layers.empty()) usage("create", opt + " must follow the --layer it belongs to");
        return doc.layers.back();
    };
    while (!args.done()) {
        if (!args.isOption()) {
            if (out) usage("create", "too many arguments");
            out = args.take();
            continue;
        }
        const std::string opt = args.option();
        if (opt == "--canvas") {
            auto wh = parsePair("create", "canvas", args.value(), 'x', 1, kMaxCanvas);
            doc.canvasWidth = static_cast<uint32_t>(wh.first);
            doc.canvasHeight = static_cast<uint32_t>(wh.second);
        } else if (opt == "--depth") {
            // The range check alone would let 9 to 23 through, so the two permitted depths are
            // tested after it.
            doc.depth = static_cast<int>(parseInteger("create", "depth", args.value(), 8, 24));
            if (doc.depth != 8 && doc.depth != 24) usage("create", "depth must be 8 or 24");
        } else if (opt == "--layer") {
            PngLayerSource src;
            src.png = args.value();
            doc.layers.push_back(std::move(src));
            // Tested after the push, so exactly kMaxLayers layers are accepted and the next one is
            // refused.
            if (doc.layers.size() > static_cast<size_t>(kMaxLayers))
                usage("create", "a document holds at most " + std::to_string(kMaxLayers) + " layers");
        } else if (opt == "--at") {
            PngLayerSource& src = current(opt);
            // Half the 32-bit range, -1073741824 to 1073741823, leaves room to add a layer's width
            // or height: 1073741823 + 65535 is still a valid int32_t.
            auto xy = parsePair("create", "position", args.value(), ',', INT32_MIN / 2, INT32_MAX / 2);
            src.left = static_cast<int32_t>(xy.first);
            src.top = static_cast<int32_t>(xy.second);
        } else if (opt == "--opacity") {
            PngLayerSource& src = current(opt);
            std::string v = args.value();
            // "50%" and "50" mean the same. A lone "%" becomes empty and is then refused by
            // parseInteger, whose message shows the text without the sign.
            if (!v.empty() && v.back() == '%') v.pop_back();
            src.opacityPercent = static_cast<int>(parseInteger("create", "opacity", v, 0, 100));
        } else if (opt == "--name") {
            current(opt).name = args.value();
        } else if (opt == "--property") {
            current(opt).property = parseProperty(args.value());
        } else {
            args.unknown();
        }
    }
    if (!out) usage("create", "missing OUT.qvl");
    // Checked here and not while parsing, because OUT.qvl and the layers may come in either order.
    if (doc.layers.empty()) usage("create", "needs at least one --layer FILE.png");

    // Made in the first callback, because the total is not known before writePngDocument reports
    // it. A run that fails earlier creates no progress display.
    std::optional<Progress> progress;
    writePngDocument(doc, *out, Limits::fromEnvironment(), [&](uint64_t done, uint64_t total) {
        if (!progress) progress.emplace("creating", total);
        progress->set(done);
    });
    return 0;
}

// Written by hand, separate from the parsing code: a new option or a changed default in a verb has
// to be repeated here and in verbHelp.
std::string overviewHelp() {
    return R"(Usage: qvl [--module PATH] COMMAND [ARGS]

Show, export, flatten and create QVL layered image documents. Documents are
read through the import module kivQvlv1.fll, loaded at run time.

Commands:
  show FILE [--json]                    canvas, depth and a table of layers
  export FILE OUTDIR                    every layer as a PNG in OUTDIR
  export FILE --layer N OUT.png         layer N (from 0) as a PNG
  flatten FILE OUT.png [--background #RRGGBB] [--size WxH] [--alpha]
                                        all layers composited into one PNG
                  export and flatten take --compression fast|default|best
  create OUT.qvl [--canvas WxH] [--depth 8|24] --layer FILE.png [--at X,Y]
         [--opacity P] [--name S] [--property HEX] ...
                                        a document made from PNG layers

Options:
  --module PATH   the module to load; else $QVL_MODULE, else kivQvlv1.fll
                  beside the qvl executable
  --max-memory SIZE|none
                  memory a document may make qvl use (default 2G; K, M, G
                  suffixes); also $QVL_MAX_MEMORY
  --max-pixels N|none
                  largest full-size picture flatten makes (default 268435456,
                  16384 x 16384); also $QVL_MAX_PIXELS
  --verbose       say at the end how long the run took and its peak memory
  -h, --help      this text; 'qvl COMMAND --help' for one command
  --version       the version of qvl

Flattening blends with plain "over" (coverage = opacity x mask); the layer
property is shown but its meaning is not interpreted.
No document can make qvl decode more than twice its own size: a layer is read
only when the file holds its rows, and layers whose blocks overlap are refused
together. Layers stored with fewer than 8 bits per pixel are listed by show and
left out, with a warning, by export and flatten.
Exit status: 0 on success, 1 on a bad document, bad usage or failed output.
Output files are written under a temporary name and renamed when complete.
)";
}

// Returns the verb's help, or an empty string for a name it does not know, so a caller can tell
// the two apart. Ranges and defaults quoted in the texts, such as opacity 0 to 100, repeat what
// the parsers above enforce.
std::string verbHelp(const std::string& verb) {
    if (verb == "show")
        return R"(Usage: qvl show FILE [--json]

Prints the canvas size, depth, channel count and layer count, and a table of
the layers: index, name, bounds on the canvas (left, top, right, bottom; y
grows downward from the top edge), size, planes, mask, opacity (0-255 and
percent) and property (hexadecimal, not interpreted). --json prints the same
as JSON.
)";
    if (verb == "export")
        return R"(Usage: qvl export FILE OUTDIR
       qvl export FILE --layer N OUT.png

Writes layers as PNG: 24-bit layers as RGB, 8-bit layers as gray; a layer
with a mask gets it as alpha (RGBA, gray + alpha). Rows come out top-down.
In OUTDIR (created when missing) the files are named from the layer index
and a safe form of the layer name, for example 00-Background.png. Opacity is
not applied. No file is put in place unless every layer was read.
  --compression fast|default|best
               how hard the PNG is compressed (see qvl flatten --help)
)";
    if (verb == "flatten")
        return R"(Usage: qvl flatten FILE OUT.png [--background #RRGGBB] [--size WxH] [--alpha]
                    [--compression fast|default|best]

Composites all layers onto the canvas in index order, layer 0 at the bottom,
with coverage = opacity x mask, clipped to the canvas. The blend is plain
"over" on straight alpha; the layer property is not interpreted. Without
--background the canvas starts transparent.
The PNG is RGBA unless the picture is opaque: with --background, or when a
layer at full opacity without a mask covers the whole canvas, it is RGB, or
gray for an 8-bit document whose layers (and background) are all gray. A
preview (--size) is made whole before it is written: it is RGB whenever all
its pixels are opaque, gray when they are also gray in an 8-bit document.
  --alpha      RGBA whatever the picture
  --size WxH   a preview fitted within W x H, the canvas's aspect kept (never
               larger than the canvas): each pixel is the area average of the
               full-size picture, made in one pass over the stored rows, so
               it costs what the file holds whatever size the canvas claims.
  --compression fast|default|best
               how hard the PNG is compressed. Every row is filtered
               adaptively and deflated on all cores; a trial on a sample of
               the rows chooses the deflate strategy. default (zlib level 6)
               keeps run-length matching where it is within 1 % of the
               smallest; fast (level 1) is several times faster for larger
               files; best (level 9) is smaller and slower.
A full-size picture larger than --max-pixels is refused before any work.
)";
    if (verb == "create")
        return R"(Usage: qvl create OUT.qvl [--canvas WxH] [--depth 8|24] --layer FILE.png
                  [--at X,Y] [--opacity P] [--name S] [--property HEX] ...

Builds a document from PNG files, one layer each, layer 0 first (bottom).
The options after a --layer apply to that layer:
  --at X,Y        position of the layer's top-left corner (default 0,0)
  --opacity P     opacity in percent, 0 to 100 (default 100)
  --name S        layer name (default: the file name without extension);
                  stored as Latin-1, '?' for characters outside it
  --property HEX  the layer's 32-bit property value (default 0)
A PNG's alpha becomes the layer's mask (no mask when fully opaque). With
--depth 24 (the default) colour PNGs become 24-bit layers and gray PNGs 8-bit
layers; with --depth 8 every layer is 8-bit gray (colour becomes its BT.601
luma). The canvas defaults to the smallest, from 0,0, that reaches every
layer's right and bottom edge; what lies left of or above 0,0, or outside a
--canvas, is off the canvas.

The PNGs are read one at a time, a row at a time, so memory stays at a few
rows and one layer's coded mask whatever their size. A PNG may be at most
65535 pixels wide and high and have at most 268 million pixels
(QVL_MAX_PIXELS, a count or 'none'); QVL_MAX_MEMORY (bytes, or with K, M or
G; default 2G) limits the memory used.
)";
    return "";
}

}  // namespace qvl::tool
