#include "Commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "Progress.h"
#include "host/Check.h"
#include "host/Composite.h"
#include "host/Document.h"
#include "host/Error.h"
#include "host/Json.h"
#include "host/OutputFile.h"
#include "host/Png.h"
#include "host/PngLayer.h"
#include "host/Writer.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void usage(const std::string& verb, const std::string& message) {
    throw Error(verb + ": " + message + " (see qvl " + verb + " --help)");
}

// The verb's arguments, consumed from the front: positionals and options
// ("--opt VALUE" or "--opt=VALUE").
class Args {
  public:
    Args(std::string verb, const std::vector<std::string>& args) : verb_(std::move(verb)), args_(args) {}

    bool done() const { return at_ >= args_.size(); }
    bool isOption() const { return !done() && args_[at_].size() > 1 && args_[at_][0] == '-'; }
    // The current option's name, without "=VALUE".
    std::string option() const {
        const std::string& a = args_[at_];
        return a.substr(0, a.find('='));
    }
    const std::string& peek() const { return args_[at_]; }
    std::string take() { return args_[at_++]; }
    // Consumes the current option and returns its value.
    std::string value() {
        std::string a = take();
        if (auto eq = a.find('='); eq != std::string::npos) return a.substr(eq + 1);
        if (done()) usage(verb_, a + " needs a value");
        return take();
    }
    [[noreturn]] void unknown() { usage(verb_, "unknown option '" + args_[at_] + "'"); }

  private:
    std::string verb_;
    const std::vector<std::string>& args_;
    size_t at_ = 0;
};

long long parseInteger(const std::string& verb, const std::string& what, const std::string& text,
                       long long lo, long long hi) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        usage(verb, what + " '" + text + "' is not a whole number from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
    return v;
}

std::pair<long long, long long> parsePair(const std::string& verb, const std::string& what,
                                          const std::string& text, char sep, long long lo, long long hi) {
    auto at = text.find(sep);
    if (at == std::string::npos) usage(verb, what + " '" + text + "' needs the form A" + sep + "B");
    return {parseInteger(verb, what, text.substr(0, at), lo, hi),
            parseInteger(verb, what, text.substr(at + 1), lo, hi)};
}

// A document file opened through the module, as every reading verb needs it:
// the file first, so that a missing file is reported as such.
struct OpenDocument {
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
    if (positional.size() < 2) usage(verb, needs);
    if (positional.size() > 2) usage(verb, "too many arguments");
    return {positional[0], positional[1]};
}

// Display width of UTF-8 text, counted in code points.
size_t textWidth(const std::string& s) {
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


// What the planes column says of a layer: its planes, or why none can be shown.
std::string planesText(const LayerDesc& l) {
    switch (l.storage.form) {
        case LayerForm::packed:
            return std::to_string(l.storage.bitCount) + "-bit packed, not shown";
        case LayerForm::bitless:
            return "no pixels (0-bit), not shown";
        case LayerForm::negativeHeight:
            return "negative height, not shown";
        case LayerForm::colour:
        case LayerForm::gray:
            break;
    }
    return std::to_string(l.planeCount) + " " + (l.colorPlanes() == 3 ? "RGB" : "gray") + (l.hasMask ? "+mask" : "");
}

const char* formName(LayerForm form) {
    switch (form) {
        case LayerForm::colour: return "rgb";
        case LayerForm::gray: return "gray";
        case LayerForm::packed: return "packed";
        case LayerForm::bitless: return "no-pixels";
        case LayerForm::negativeHeight: return "negative-height";
    }
    return "unknown";
}

}  // namespace

std::string layerFileName(int index, const std::string& layerName) {
    constexpr size_t kMaxStem = 48;
    std::string safe;
    for (char c : layerName) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        char out = keep ? c : '_';
        if (out == '_' && !safe.empty() && safe.back() == '_') continue;
        safe += out;
    }
    // No leading dots (hidden files, "..") and no trailing separators.
    while (!safe.empty() && (safe.front() == '.' || safe.front() == '_')) safe.erase(safe.begin());
    if (safe.size() > kMaxStem) safe.resize(kMaxStem);
    while (!safe.empty() && (safe.back() == '.' || safe.back() == '_')) safe.pop_back();
    if (safe.empty()) safe = "layer";
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", index);
    return prefix + safe + ".png";
}

// qvl show FILE [--json]
int show(const Invocation& inv) {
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
    // The layers up to a damaged one are listed, then the damage is reported.
    std::vector<LayerDesc> layers;
    std::optional<Error> damage;
    for (int i = 0; i < doc.layerCount() && !damage; ++i) {
        try {
            const LayerDesc& d = doc.beginLayer(i);
            // Rows the file does not hold are damage that show can see too.
            if (d.content() == LayerContent::Pixels) requireBacked(d, doc.name(), doc.stream().size());
            layers.push_back(d);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Damaged) throw;
            damage = e;
        }
    }

    if (json) {
        JsonWriter j;
        j.beginObject();
        j.key("file").value(*file);
        j.key("canvas").beginObject().key("width").value(img.width).key("height").value(img.height).endObject();
        j.key("depth").value(img.depth());
        j.key("channels").value(img.channelCount);
        j.key("layerCount").value(img.layerCount);
        j.key("layers").beginArray();
        for (const LayerDesc& l : layers) {
            j.beginObject();
            j.key("index").value(l.index).key("name").value(l.name);
            j.key("bounds").beginObject();
            j.key("left").value(l.left).key("top").value(l.top).key("right").value(l.right).key("bottom").value(l.bottom);
            j.endObject();
            j.key("width").value(l.width()).key("height").value(l.height());
            j.key("planes").value(l.planeCount).key("kind").value(l.colorPlanes() == 3 ? "rgb" : "gray");
            j.key("bitCount").value(uint32_t{l.storage.bitCount}).key("form").value(formName(l.storage.form));
            j.key("shown").value(l.content() != LayerContent::NotShown);
            j.key("mask").value(l.hasMask);
            j.key("opacity").value(l.opacity).key("opacityPercent").value(l.opacityPercent());
            j.key("property").value(l.property).key("propertyHex").value(hex32(l.property));
            j.endObject();
        }
        j.endArray();
        if (damage) j.key("damage").value(std::string(damage->what()));
        j.endObject();
        std::fputs(j.text().c_str(), stdout);
        if (damage) throw *damage;
        return 0;
    }

    std::printf("%s: canvas %ux%u, %d-bit, %u channel%s, %d layer%s\n", printable(*file).c_str(), img.width,
                img.height, img.depth(), img.channelCount, img.channelCount == 1 ? "" : "s", img.layerCount,
                img.layerCount == 1 ? "" : "s");
    if (!layers.empty()) {
        constexpr int kColumns = 11;
        struct Row {
            std::string cells[kColumns];
        };
        // Numbers are right-aligned, text left-aligned.
        constexpr bool kNumeric[kColumns] = {true, false, true, true, true, true, true, false, false, true, false};
        std::vector<Row> rows;
        rows.push_back(
            {{"#", "name", "left", "top", "right", "bottom", "size", "planes", "mask", "opacity", "property"}});
        for (const LayerDesc& l : layers) {
            rows.push_back({{std::to_string(l.index), printable(l.name), std::to_string(l.left),
                             std::to_string(l.top), std::to_string(l.right), std::to_string(l.bottom),
                             std::to_string(l.width()) + "x" + std::to_string(l.height()), planesText(l),
                             l.hasMask ? "yes" : "no",
                             std::to_string(l.opacity) + " (" + std::to_string(l.opacityPercent()) + "%)",
                             hex32(l.property)}});
        }
        size_t width[kColumns] = {};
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
    }
    if (damage) {
        std::fflush(stdout);
        throw *damage;
    }
    return 0;
}

// qvl check FILE... [--json]
int check(const Invocation& inv) {
    Args args("check", inv.args);
    std::vector<std::string> files;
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
        files.push_back(args.take());
    }
    if (files.empty()) usage("check", "missing FILE");
    const Module module(resolveModulePath(inv.module));
    bool allSound = true;
    JsonWriter j;
    if (json) j.beginArray();
    for (const std::string& file : files) {
        DocumentCheck c;
        try {
            c = checkDocument(module, Source::file(file));
        } catch (const Error& e) {
            // A file that cannot be read is reported like a broken rule and the rest go on.
            c.file = file;
            c.broken.push_back({Reason::none, e.what(), "the file cannot be read"});
        }
        allSound = allSound && c.sound();
        if (json) {
            j.beginObject().key("file").value(file).key("sound").value(c.sound()).key("size").value(c.fileBytes);
            j.key("recognised").value(c.recognised);
            if (c.recognised) {
                j.key("canvas").beginObject().key("width").value(c.image.width).key("height").value(c.image.height);
                j.endObject().key("depth").value(c.image.depth());
            }
            auto brokenList = [&](const std::vector<BrokenRule>& list) {
                j.key("broken").beginArray();
                for (const BrokenRule& b : list)
                    j.beginObject().key("reason").value(reasonName(b.reason)).key("rule").value(b.rule).key("text").value(b.text).endObject();
                j.endArray();
            };
            brokenList(c.broken);
            j.key("layers").beginArray();
            for (const LayerCheck& l : c.layers) {
                const LayerStorage& s = l.storage;
                j.beginObject().key("index").value(l.index).key("name").value(l.name);
                j.key("bitCount").value(uint32_t{s.bitCount}).key("form").value(formName(s.form));
                j.key("width").value(s.width).key("height").value(s.height);
                j.key("pixelBlock").beginObject().key("offset").value(s.dataOffset).key("size").value(s.pixelBlockBytes());
                j.key("rowSize").value(s.rowBytes).endObject();
                if (s.maskOffset != 0) {
                    j.key("maskBlock").beginObject().key("offset").value(s.maskOffset);
                    j.key("runStreamOffset").value(s.runStreamOffset);
                    if (s.runStreamBytes) j.key("runStreamSize").value(*s.runStreamBytes);
                    j.endObject();
                } else {
                    j.key("maskBlock").null();
                }
                brokenList(l.broken);
                j.key("notes").beginArray();
                for (const std::string& n : l.notes) j.value(n);
                j.endArray().endObject();
            }
            j.endArray().endObject();
            continue;
        }
        const std::string shownFile = printable(file);
        if (!c.recognised) {
            std::printf("%s: not sound: %s\n", shownFile.c_str(),
                        c.broken.empty() ? "it cannot be read" : printable(c.broken.front().text).c_str());
            continue;
        }
        std::printf("%s: %s: canvas %ux%u, %d-bit, %d layer%s, %llu bytes\n", shownFile.c_str(),
                    c.sound() ? "sound" : "not sound", c.image.width, c.image.height, c.image.depth(), c.image.layerCount,
                    c.image.layerCount == 1 ? "" : "s", static_cast<unsigned long long>(c.fileBytes));
        for (const LayerCheck& l : c.layers) {
            const LayerStorage& s = l.storage;
            std::string line = "  layer " + std::to_string(l.index) + " \"" + printable(l.name) + "\": ";
            if (s.headerInFile) {
                line += std::to_string(s.bitCount) + "-bit " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                        ", pixel block at " + std::to_string(s.dataOffset) + " (" + std::to_string(s.pixelBlockBytes()) +
                        " bytes, rows of " + std::to_string(s.rowBytes) + ")";
            } else {
                line += "pixel block at " + std::to_string(s.dataOffset);
            }
            if (s.maskOffset != 0) {
                line += ", mask block at " + std::to_string(s.maskOffset);
                if (s.runStreamBytes)
                    line += ", run stream at " + std::to_string(s.runStreamOffset) + " (" + std::to_string(*s.runStreamBytes) +
                            " bytes)";
            } else {
                line += ", no mask";
            }
            std::printf("%s\n", line.c_str());
            for (const BrokenRule& b : l.broken)
                std::printf("    broken: %s (%s)\n", printable(b.text).c_str(), b.rule.c_str());
            for (const std::string& n : l.notes) std::printf("    note: %s\n", printable(n).c_str());
        }
        for (const BrokenRule& b : c.broken) std::printf("  broken: %s\n", printable(b.text).c_str());
    }
    if (json) {
        j.endArray();
        std::fputs(j.text().c_str(), stdout);
    }
    return allSound ? 0 : 1;
}

// qvl export FILE OUTDIR | qvl export FILE --layer N OUT.png
int exportLayers(const Invocation& inv) {
    Args args("export", inv.args);
    std::vector<std::string> positional;
    std::optional<long long> only;
    while (!args.done()) {
        if (args.isOption()) {
            if (args.option() == "--layer") {
                only = parseInteger("export", "layer", args.value(), 0, 31);
                continue;
            }
            args.unknown();
        }
        positional.push_back(args.take());
    }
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
    for (int i : indices) total += static_cast<uint64_t>(std::max(doc.beginLayer(i).height(), 0));
    Progress progress("exporting", total);
    // Every file is written under a temporary name first and put in place
    // only once all of them are complete.
    std::vector<std::unique_ptr<PngWriter>> pending;
    uint64_t base = 0;
    for (int i : indices) {
        const LayerDesc& d = doc.beginLayer(i);
        const int32_t rows = d.height();
        if (d.content() != LayerContent::Pixels) {
            const std::string why = d.content() == LayerContent::Empty
                                        ? "is empty"
                                        : d.storage.notShownReason();
            if (only) throw Error(file + ": layer " + std::to_string(i) + " " + why + "; there is nothing to export");
            std::fprintf(stderr, "qvl: %s: layer %d %s, not exported\n", file.c_str(), i, why.c_str());
            base += static_cast<uint64_t>(std::max(rows, 0));
            continue;
        }
        LayerPixels px = doc.readLayer(
            i, open.budget, [&](int32_t done, int32_t) { progress.set(base + static_cast<uint64_t>(done)); });
        base += static_cast<uint64_t>(rows);
        const int channels = px.channels();
        OutputFile out = only ? std::move(*single) : OutputFile(target / layerFileName(i, px.info.name));
        auto writer = std::make_unique<PngWriter>(std::move(out), static_cast<uint32_t>(px.info.width()),
                                                  static_cast<uint32_t>(px.info.height()), channels);
        // Interleaved a row at a time: the layer is held once, as planes.
        std::vector<uint8_t> row(static_cast<size_t>(px.info.width()) * static_cast<size_t>(channels));
        for (int32_t y = 0; y < px.info.height(); ++y) {
            px.interleavedRow(y, row);
            writer->writeRow(row);
        }
        writer->complete();
        pending.push_back(std::move(writer));
    }
    for (auto& w : pending) w->commit();
    if (folder) folder->keep();
    return 0;
}

// qvl flatten FILE OUT.png [--background #RRGGBB] [--size WxH]
int flatten(const Invocation& inv) {
    Args args("flatten", inv.args);
    std::vector<std::string> positional;
    FlattenOptions options;
    while (!args.done()) {
        if (args.isOption()) {
            if (args.option() == "--background") {
                std::string v = args.value();
                std::string hex = !v.empty() && v[0] == '#' ? v.substr(1) : v;
                char* end = nullptr;
                unsigned long c = std::strtoul(hex.c_str(), &end, 16);
                if (hex.size() != 6 || *end != '\0')
                    usage("flatten", "background '" + v + "' is not #RRGGBB");
                options.background =
                    Rgb{static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
                continue;
            }
            if (args.option() == "--size") {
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
    const Source source = Source::file(file);
    const Module module(resolveModulePath(inv.module));
    Budget budget(inv.limits, source.size(), source.name());
    Flattener flat(module, source, budget, options);
    for (const std::string& w : flat.warnings()) std::fprintf(stderr, "qvl: %s\n", w.c_str());

    const int channels = options.background ? 3 : 4;
    PngWriter writer(std::move(output), flat.width(), flat.height(), channels);
    Progress progress("flattening", 1);
    std::vector<uint8_t> row(static_cast<size_t>(flat.width()) * static_cast<size_t>(channels));
    flat.rows(
        [&](uint32_t, std::span<const uint8_t> rgba) {
            if (channels == 4) {
                writer.writeRow(rgba);
                return;
            }
            for (size_t x = 0; x < flat.width(); ++x)
                for (size_t c = 0; c < 3; ++c) row[3 * x + c] = rgba[4 * x + c];
            writer.writeRow(row);
        },
        [&](uint64_t done, uint64_t total) { progress.reset(done, total); });
    writer.finish();
    return 0;
}

// A layer property as written after --property: up to 32 bits in
// hexadecimal, with or without 0x.
uint32_t parseProperty(const std::string& text) {
    const std::string hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (hex.empty() || !std::all_of(hex.begin(), hex.end(), isHex))
        usage("create", "property '" + text + "' is not hexadecimal");
    const size_t digits = hex.size() - std::min(hex.find_first_not_of('0'), hex.size());
    if (digits > 8) usage("create", "property '" + text + "' is larger than 32 bits (at most 0xFFFFFFFF)");
    return static_cast<uint32_t>(std::strtoull(hex.c_str(), nullptr, 16));
}

// qvl create OUT.qvl [--canvas WxH] [--depth 8|24] --layer FILE.png [--at X,Y] [--opacity P] [--name S]
//            [--property HEX] ...
int create(const Invocation& inv) {
    Args args("create", inv.args);
    std::optional<fs::path> out;
    PngDocument doc;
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
            doc.depth = static_cast<int>(parseInteger("create", "depth", args.value(), 8, 24));
            if (doc.depth != 8 && doc.depth != 24) usage("create", "depth must be 8 or 24");
        } else if (opt == "--layer") {
            PngLayerSource src;
            src.png = args.value();
            doc.layers.push_back(std::move(src));
            if (doc.layers.size() > static_cast<size_t>(kMaxLayers))
                usage("create", "a document holds at most " + std::to_string(kMaxLayers) + " layers");
        } else if (opt == "--at") {
            PngLayerSource& src = current(opt);
            auto xy = parsePair("create", "position", args.value(), ',', INT32_MIN / 2, INT32_MAX / 2);
            src.left = static_cast<int32_t>(xy.first);
            src.top = static_cast<int32_t>(xy.second);
        } else if (opt == "--opacity") {
            PngLayerSource& src = current(opt);
            std::string v = args.value();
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
    if (doc.layers.empty()) usage("create", "needs at least one --layer FILE.png");

    std::optional<Progress> progress;
    writePngDocument(doc, *out, Limits::fromEnvironment(), [&](uint64_t done, uint64_t total) {
        if (!progress) progress.emplace("creating", total);
        progress->set(done);
    });
    return 0;
}

std::string overviewHelp() {
    return R"(Usage: qvl [--module PATH] COMMAND [ARGS]

Show, export, flatten and create QVL layered image documents. Documents are
read through the import module kivQvlv1.fll, loaded at run time.

Commands:
  show FILE [--json]                    canvas, depth and a table of layers
  check FILE... [--json]                every rule of the format, layer by layer
  export FILE OUTDIR                    every layer as a PNG in OUTDIR
  export FILE --layer N OUT.png         layer N (from 0) as a PNG
  flatten FILE OUT.png [--background #RRGGBB] [--size WxH]
                                        all layers composited into one PNG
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
FILE may be - for standard input and OUT - for standard output. Files are
written under a temporary name and renamed when complete; what is not a
regular file (a FIFO, a device) is written in place; the input is never
written over.
)";
}

std::string verbHelp(const std::string& verb) {
    if (verb == "show")
        return R"(Usage: qvl show FILE [--json]

Prints the canvas size, depth, channel count and layer count, and a table of
the layers: index, name, bounds on the canvas (left, top, right, bottom; y
grows downward from the top edge), size, planes, mask, opacity (0-255 and
percent) and property (hexadecimal, not interpreted). --json prints the same
as JSON.
)";
    if (verb == "check")
        return R"(Usage: qvl check FILE... [--json]

Checks each document against every rule of the format: the header and the
signature, each layer's pixel block and mask block (the checks the module
makes), and each layer's rows and run stream, read through the module.
Prints per layer its stored bit count and size, where its blocks are and how
many bytes they take, the run stream's length, and every rule broken with
the document's own figures; notes layers no picture can show. --json prints
the same as JSON. Exit status 0 when every document is sound, 1 otherwise.
)";
    if (verb == "export")
        return R"(Usage: qvl export FILE OUTDIR
       qvl export FILE --layer N OUT.png

Writes layers as PNG: 24-bit layers as RGB, 8-bit layers as gray; a layer
with a mask gets it as alpha (RGBA, gray + alpha). Rows come out top-down.
In OUTDIR (created when missing) the files are named from the layer index
and a safe form of the layer name, for example 00-Background.png. Opacity is
not applied. No file is put in place unless every layer was read.
)";
    if (verb == "flatten")
        return R"(Usage: qvl flatten FILE OUT.png [--background #RRGGBB] [--size WxH]

Composites all layers onto the canvas in index order, layer 0 at the bottom,
with coverage = opacity x mask, clipped to the canvas. The blend is plain
"over" on straight alpha; the layer property is not interpreted. Without
--background the canvas starts transparent and the PNG is RGBA; with it the
PNG is RGB.
  --size WxH   a preview fitted within W x H, the canvas's aspect kept (never
               larger than the canvas): each pixel is the area average of the
               full-size picture, made in one pass over the stored rows, so
               it costs what the file holds whatever size the canvas claims.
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
