// qvl show FILE... [--layer SEL] [--exclude SEL] [--format STR | --json]

#include <algorithm>
#include <cstdio>

#include "Cli.h"
#include "Verbs.h"
#include "host/base/Json.h"
#include "host/base/Os.h"
#include "host/base/Text.h"
#include "host/frontend/LayerTable.h"

namespace qvl::tool {
namespace {

// The names that --json prints as "content". There is no default case, so a compiler that checks
// switches over enums can point at an enumerator left out; a value outside the enum ends up as
// "unknown".
const char* contentName(LayerContent c) {
    switch (c) {
        case LayerContent::Pixels:
            return "pixels";
        case LayerContent::Empty:
            return "empty";
        case LayerContent::NotShown:
            return "not-shown";
    }
    return "unknown";
}

// The bytes of a layer's name as the document stores them (8-bit text).
std::string nameBytes(const std::string& utf8Name) { return utf8ToLatin1(utf8Name); }

// Gives the stored bytes as hexadecimal pairs: "Sun" becomes "53 75 6E".
std::string nameBytesText(const std::string& utf8Name) {
    const std::string bytes = nameBytes(utf8Name);
    std::string out;
    // unsigned char keeps a byte such as 0xE9 from being sign-extended and printed as FFFFFFE9. As
    // it is, a space, two digits and the final zero fit `hex` exactly.
    for (unsigned char b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ", b);
        out += hex;
    }
    return out;
}

// A layer's storage with its run stream measured, through a stream of its own.
LayerStorage measured(const LayerDesc& l, const Source& source) {
    LayerStorage s = l.storage;
    // `s` is a copy, so the layer in the list keeps its storage as read. Measuring is done only
    // for a layer that has a mask block, no reason set and no size yet; otherwise runStreamSize
    // stays as it was, and callers must be ready for it to be empty.
    if (s.maskOffset != 0 && s.reason == Reason::None && !s.runStreamSize) {
        StreamPtr stream = source.open();
        measureRunStream(*stream, s);
    }
    return s;
}

// ---- --format ----------------------------------------------------------

struct FormatContext {
    const std::string& file;
    const ImageDesc& image;
    uint64_t fileSize;
    const LayerDesc* layer;  // nullptr in a line of the document
    bool terminal;           // standard output is one: nothing reaches it raw
};

// Text a field prints raw for the scripts that read it, neutralised as
// every other field is when it would reach a terminal.
std::string rawUnlessTerminal(const FormatContext& c, const std::string& text) {
    return c.terminal ? printableText(text) : text;
}

// One entry of the --format table: how the field is written, its line in the help and the function
// that gives its text. perLayer has to be true for each field whose function reads c.layer: it
// makes show() render once per layer with the pointer set, while a format without such fields is
// rendered with a null one.
struct Field {
    char letter;  // 0: only the long form %[name]
    const char* name;
    bool perLayer;
    const char* help;
    std::string (*text)(const FormatContext&);
};

std::string n(int64_t v) { return std::to_string(v); }

// Format looks its fields up here and fieldsHelp() lists them from here, so a new entry is parsed
// and documented at once. Letters are case-sensitive (%n is the layer count, %N the layer's name),
// and letters and names have to stay unique: the lookup runs to the end, so the later of two equal
// entries would win.
const Field kFields[] = {
    {'f', "file", false, "the file as given (- for standard input), controls as ?",
     [](const FormatContext& c) { return printableText(c.file); }},
    {0, "file-raw", false, "the file's bytes, for scripts; as %f on a terminal",
     [](const FormatContext& c) { return rawUnlessTerminal(c, c.file); }},
    {'w', "canvas-width", false, "canvas width", [](const FormatContext& c) { return n(c.image.width); }},
    {'h', "canvas-height", false, "canvas height", [](const FormatContext& c) { return n(c.image.height); }},
    {'d', "depth", false, "bits per pixel, 8 or 24",
     [](const FormatContext& c) { return n(c.image.depth()); }},
    {'c', "channels", false, "channels, 1 or 3",
     [](const FormatContext& c) { return n(c.image.channelCount); }},
    {'n', "layers", false, "layer count", [](const FormatContext& c) { return n(c.image.layerCount); }},
    {'s', "bytes", false, "file size in bytes",
     [](const FormatContext& c) { return std::to_string(c.fileSize); }},
    {'i', "index", true, "layer index, from 0", [](const FormatContext& c) { return n(c.layer->index); }},
    {'N', "name", true, "layer name, controls as ?",
     [](const FormatContext& c) { return printableText(c.layer->name); }},
    {0, "name-raw", true, "layer name as stored, for scripts; as %N on a terminal",
     [](const FormatContext& c) { return rawUnlessTerminal(c, c.layer->name); }},
    {'x', "left", true, "left edge on the canvas", [](const FormatContext& c) { return n(c.layer->left); }},
    {'y', "top", true, "top edge (y grows downward)", [](const FormatContext& c) { return n(c.layer->top); }},
    {'X', "right", true, "right edge", [](const FormatContext& c) { return n(c.layer->right); }},
    {'Y', "bottom", true, "bottom edge", [](const FormatContext& c) { return n(c.layer->bottom); }},
    {'W', "width", true, "layer width", [](const FormatContext& c) { return n(c.layer->width()); }},
    {'H', "height", true, "layer height", [](const FormatContext& c) { return n(c.layer->height()); }},
    {'o', "opacity", true, "opacity in percent",
     [](const FormatContext& c) { return n(c.layer->opacityPercent()); }},
    {'O', "opacity-255", true, "opacity, 0 to 255",
     [](const FormatContext& c) { return n(c.layer->opacity); }},
    {'p', "property", true, "property, hexadecimal",
     [](const FormatContext& c) { return hex32(c.layer->property); }},
    {'m', "mask", true, "yes or no",
     [](const FormatContext& c) { return std::string(c.layer->hasMask ? "yes" : "no"); }},
    {'k', "bits", true, "stored bits per pixel",
     [](const FormatContext& c) { return n(c.layer->storage.bitCount); }},
    {'K', "form", true, "rgb, gray, packed, no-pixels or negative-height",
     [](const FormatContext& c) { return std::string(layerFormName(c.layer->storage.form)); }},
};

// A --format string read once: literal text and fields.
class Format {
  public:
    // Splits the text into parts in one pass, so rendering needs no parsing. The format %N at %x\n
    // gives four parts: the name field, " at ", the left field and a line break. A mistake is
    // reported through usage(), and the code after refuse() counts on it not returning: `field` is
    // dereferenced after the null check.
    explicit Format(const std::string& text) {
        const auto refuse = [&](const std::string& why) { usage("show", "--format: " + why); };
        std::string literal;
        // Ends the literal gathered so far; an empty one adds no part, as between two adjacent
        // fields.
        const auto flush = [&] {
            if (!literal.empty()) parts_.push_back({nullptr, literal});
            literal.clear();
        };
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\\' && i + 1 < text.size() &&
                std::string("nt\\").find(text[i + 1]) != std::string::npos) {
                const char e = text[++i];
                literal += e == 'n' ? '\n' : e == 't' ? '\t' : '\\';
                continue;
            }
            if (c != '%') {
                literal += c;
                continue;
            }
            if (i + 1 >= text.size()) refuse("a lone % at the end (write %% for a percent sign)");
            const char next = text[++i];
            if (next == '%') {
                literal += '%';
                continue;
            }
            const Field* field = nullptr;
            std::string shown;
            if (next == '[') {
                // In %[name] with the % at 0, `i` is 1 and `close` is 6, so the name is the 4
                // characters from 2.
                const size_t close = text.find(']', i);
                if (close == std::string::npos) refuse("%[ without its ]");
                const std::string name = text.substr(i + 1, close - i - 1);
                shown = "%[" + name + "]";
                for (const Field& f : kFields)
                    if (name == f.name) field = &f;
                // Left on the ], which the loop's ++i then steps over.
                i = close;
            } else {
                shown = std::string("%") + next;
                // The test for 0 keeps a zero byte in the format from matching the fields that
                // have only a long form.
                for (const Field& f : kFields)
                    if (f.letter != 0 && next == f.letter) field = &f;
            }
            if (field == nullptr) refuse("unknown field " + printableText(shown));
            flush();
            parts_.push_back({field, {}});
            perLayer_ = perLayer_ || field->perLayer;
        }
        flush();
    }

    // One line per layer when a field of a layer is used, else one per document.
    bool perLayer() const { return perLayer_; }

    // Adds nothing between or after the parts. When perLayer() is true, c.layer must not be null.
    std::string render(const FormatContext& c) const {
        std::string out;
        for (const Part& p : parts_) out += p.field != nullptr ? p.field->text(c) : p.literal;
        return out;
    }

  private:
    // Either a field or, when `field` is null, literal text. The pointer leads into kFields, which
    // lives as long as the program.
    struct Part {
        const Field* field;
        std::string literal;
    };
    std::vector<Part> parts_;
    bool perLayer_ = false;
};

std::string fieldsHelp() {
    std::string out;
    for (const Field& f : kFields) {
        std::string entry =
            (f.letter != 0 ? std::string("%") + f.letter : std::string("  ")) + "  %[" + f.name + "]";
        // The longest entry, that of canvas-height, takes 20 characters and so fits the 22 with a
        // gap; a longer name would need a wider column.
        out += "  " + padRight(entry, 22) + f.help + "\n";
    }
    return out;
}

// ---- output ------------------------------------------------------------

void addLayerJson(JsonWriter& j, const LayerDesc& l, const Source& source) {
    const LayerStorage s = measured(l, source);
    j.beginObject();
    j.key("index").value(l.index).key("name").value(l.name);
    j.key("nameBytes").beginArray();
    for (unsigned char b : nameBytes(l.name)) j.value(uint32_t{b});
    j.endArray();
    j.key("bounds").beginObject();
    j.key("left").value(l.left).key("top").value(l.top).key("right").value(l.right).key("bottom").value(
        l.bottom);
    j.endObject();
    j.key("width").value(l.width()).key("height").value(l.height());
    // "planes" is the plane count as it stands, while "kind" goes by colourPlanes(): 3 of those
    // means rgb, another number gray.
    j.key("planes").value(l.planeCount).key("kind").value(l.colourPlanes() == 3 ? "rgb" : "gray");
    j.key("bitCount").value(uint32_t{s.bitCount}).key("form").value(layerFormName(s.form));
    j.key("content").value(contentName(l.content()));
    // An empty layer counts as shown; only NotShown makes this false.
    j.key("shown").value(l.content() != LayerContent::NotShown);
    j.key("mask").value(l.hasMask);
    j.key("opacity").value(l.opacity).key("opacityPercent").value(l.opacityPercent());
    j.key("property").value(l.property).key("propertyHex").value(hex32(l.property));
    j.key("storage").beginObject();
    j.key("pixelBlock").beginObject().key("offset").value(s.dataOffset).key("size").value(s.pixelBlockSize());
    j.key("rowsOffset").value(s.rowsOffset).key("rowSize").value(s.rowSize).key("rows").value(s.height);
    j.endObject();
    // An offset of 0 means that there is no mask block. The key is written all the same, as null,
    // so a reader of the JSON finds it either way.
    if (s.maskOffset != 0) {
        j.key("maskBlock").beginObject().key("offset").value(s.maskOffset);
        j.key("width").value(s.maskWidth).key("height").value(s.maskHeight);
        j.key("runStreamOffset").value(s.runStreamOffset);
        // Left out when the size is not known, rather than written as 0.
        if (s.runStreamSize) j.key("runStreamSize").value(*s.runStreamSize);
        j.endObject();
    } else {
        j.key("maskBlock").null();
    }
    j.endObject();
    j.endObject();
}

// Everything known about one layer, a line per aspect.
void printDetails(const std::string& file, const LayerDesc& l, const Source& source) {
    const LayerStorage s = measured(l, source);
    const auto line = [](const char* key, const std::string& value) {
        std::printf("  %-10s %s\n", key, value.c_str());
    };
    std::printf("%s: layer %d \"%s\"\n", printableText(shownName(file)).c_str(), l.index,
                printableText(l.name).c_str());
    line("bounds:", "left " + std::to_string(l.left) + ", top " + std::to_string(l.top) + ", right " +
                        std::to_string(l.right) + ", bottom " + std::to_string(l.bottom) + " (width " +
                        std::to_string(l.width()) + ", height " + std::to_string(l.height()) + ")");
    std::string content;
    switch (l.content()) {
        case LayerContent::Pixels:
            content = std::string(l.colourPlanes() == 3 ? "RGB" : "gray") + ", shown";
            break;
        case LayerContent::Empty:
            content = "empty: no pixels";
            break;
        case LayerContent::NotShown:
            content = "not shown: " + s.notShownReason();
            break;
    }
    line("content:", content);
    line("stored:", std::to_string(s.bitCount) + " bits per pixel (" + layerFormName(s.form) + "), " +
                        std::to_string(s.height) + " rows of " + std::to_string(s.rowSize) +
                        " bytes, bottom row first, from byte " + std::to_string(s.rowsOffset));
    line("pixels:", "block at byte " + std::to_string(s.dataOffset) + ", " +
                        std::to_string(s.pixelBlockSize()) + " bytes with its bitmap header");
    if (s.maskOffset == 0) {
        line("mask:", "none");
    } else {
        std::string mask = "block at byte " + std::to_string(s.maskOffset) + ", " +
                           std::to_string(s.maskWidth) + " by " + std::to_string(s.maskHeight) +
                           ", run stream from byte " + std::to_string(s.runStreamOffset);
        if (s.runStreamSize)
            mask += ", " + std::to_string(*s.runStreamSize) + " bytes" +
                    (s.runStreamComplete ? "" : " (ends early)");
        line("mask:", mask);
    }
    line("opacity:", std::to_string(l.opacity) + " of 255 (" + std::to_string(l.opacityPercent()) + "%)");
    line("property:", hex32(l.property) + " (" + std::to_string(l.property) + "), not interpreted");
    // The count is of bytes as stored, not of the UTF-8 text: é is two bytes in UTF-8 but is
    // counted as 1 and listed as E9. An empty name has no list.
    line("name:", "\"" + printableText(l.name) + "\", " + std::to_string(nameBytes(l.name).size()) +
                      " bytes" + (l.name.empty() ? "" : ": " + nameBytesText(l.name)));
}

// The options of one run. Once readSettings() has returned, `json` and `format` are not both set;
// neither means the table or, with a selection, the details.
struct ShowSettings {
    Selection selection;
    std::optional<Format> format;
    bool json = false;
};

ShowSettings readSettings(const Parsed& args) {
    ShowSettings s;
    s.selection = readSelection("show", args);
    s.json = args.has("--json");
    // The format is parsed here, once and before a document is opened, so a mistake in it does not
    // surface halfway through the files.
    if (auto f = args.value("--format")) s.format.emplace(*f);
    if (s.json && s.format) usage("show", "--json and --format are two ways to print; give one");
    return s;
}

}  // namespace

const Verb& showVerb() {
    // The list of fields is generated from kFields and appended without its last line break. The
    // string is static because the verb below is given a pointer to its characters, so it has to
    // be built first and live as long.
    static const std::string description =
        std::string(R"(Prints each document's canvas size, depth, channel and layer count and a
table of its layers: index, name, bounds on the canvas (left, top, right,
bottom; y grows downward from the top edge), width, height, planes, mask,
opacity (0-255 and percent) and property (hexadecimal, not interpreted).
With --layer, everything known about each chosen layer instead: its bounds,
how the file stores it (bit count, rows, blocks, mask and run stream), its
opacity, property and the bytes of its name. Layers before a damaged one are
listed before the damage is reported.

--format prints one line per document, or one per layer when it uses a
field of a layer (of the chosen layers with --layer). \n, \t and \\ are a
line break, a tab and a backslash; %% is a percent sign; nothing else is
added, so end the format with \n for lines. %f and %N show control
characters (C0, DEL, C1) as ?, so that no name can steer a terminal;
%[file-raw] and %[name-raw] give them as they are to a pipe or file, for
scripts that need the exact bytes (--json escapes them). The fields:
)") + fieldsHelp().substr(0, fieldsHelp().size() - 1);
    static const Verb verb{
        "show",
        "canvas, depth and layers; a layer in detail",
        {"show FILE... [--layer SEL] [--exclude SEL] [--format STR | --json]"},
        description.c_str(),
        {
            {"--layer", "SEL", "the layers to describe in detail", false, "--layers"},
            {"--exclude", "SEL", "leaves these layers out"},
            {"--format", "STR", "one line per document or per layer, with the fields above"},
            {"--json", nullptr, "the same as JSON: an object, an array of them for several documents"},
        },
        {
            {"qvl show build/samples/sample.qvl", "the table"},
            {"qvl show build/samples/sample.qvl --layer Sun", "one layer, by name"},
            {"qvl show build/samples/sample.qvl --format '%N %Wx%H at %x,%y\\n'", "one line per layer"},
            {"cat build/samples/sample.qvl | qvl show - --json", "from standard input, as JSON"},
        },
    };
    return verb;
}

// Prints each document as JSON, as formatted lines, as layer details or as a table. The options
// are read before the first document is opened. For each document the callback reads the layer
// list, picks the chosen layers and prints them; failures leave it as exceptions, and
// forEachDocument() supplies the status returned.
int show(const Invocation& inv) {
    const Parsed args(showVerb(), inv.args);
    const std::vector<std::string>& files = args.positional();
    if (files.empty()) usage("show", "missing FILE");
    requireOneStandardInput("show", files);
    refuseStandardOutputOver(files);
    const ShowSettings settings = readSettings(args);
    ModuleOnce module(inv);

    const bool terminal = isTerminal(stdout);
    JsonWriter j;
    // One file gives a bare object, several give an array, even if only one of them can be read.
    const bool jsonArray = settings.json && files.size() > 1;
    if (jsonArray) j.beginArray();
    bool firstBlock = true;
    const int status = forEachDocument(files, [&](const std::string& file) {
        // Declared outside the try block and filled inside it, so that the document is still open
        // when its layers are printed.
        std::optional<OpenDocument> opened;
        LayerList list;
        std::vector<int> chosen;
        try {
            opened.emplace(file, module, inv);
            list = readLayerList(opened->doc);
            chosen = chooseLayers(settings.selection, list, file);
        } catch (const Error& e) {
            // In an array every document has its element, a failed one too.
            if (jsonArray) addFailureJson(j, file, e);
            throw;
        }
        OpenDocument& open = *opened;
        const ImageDesc& img = open.doc.image();
        // Pointers into list.layers, valid while `list` is left unchanged. `chosen` holds
        // positions in that vector.
        std::vector<const LayerDesc*> layers;
        for (int i : chosen) layers.push_back(&list.layers[static_cast<size_t>(i)]);

        if (settings.json) {
            j.beginObject();
            j.key("file").value(file);
            j.key("canvas")
                .beginObject()
                .key("width")
                .value(img.width)
                .key("height")
                .value(img.height)
                .endObject();
            j.key("depth").value(img.depth());
            j.key("channels").value(img.channelCount);
            // The image's own count, which can be larger than the "layers" array when a selection
            // or damage shortens that.
            j.key("layerCount").value(img.layerCount);
            j.key("size").value(open.source.size());
            j.key("layers").beginArray();
            for (const LayerDesc* l : layers) addLayerJson(j, *l, open.source);
            j.endArray();
            // Damage after some good layers is noted beside them and thrown further down, outside
            // the try block, so an array does not get a second element for this document.
            if (list.damage) j.key("damage").value(std::string(list.damage->what()));
            j.endObject();
            if (!jsonArray) std::fputs(j.text().c_str(), stdout);
        } else if (settings.format) {
            // The layer starts as null, which suits a document line; the loop below sets it before
            // each rendering.
            FormatContext c{file, img, open.source.size(), nullptr, terminal};
            if (!settings.format->perLayer()) {
                std::fputs(settings.format->render(c).c_str(), stdout);
            } else {
                for (const LayerDesc* l : layers) {
                    c.layer = l;
                    std::fputs(settings.format->render(c).c_str(), stdout);
                }
            }
        } else {
            if (!firstBlock) std::printf("\n");  // a blank line between documents
            // Cleared only once a document gets this far, so one that failed to open does not
            // leave a blank line at the top.
            firstBlock = false;
            if (settings.selection.given()) {
                for (size_t k = 0; k < layers.size(); ++k) {
                    if (k > 0) std::printf("\n");
                    printDetails(file, *layers[k], open.source);
                }
            } else {
                // Every layer is chosen without --layer: the table lists all
                // that could be read.
                std::fputs(layerTable(shownName(file), img, list.layers).c_str(), stdout);
            }
        }
        // Thrown after the output, so the layers that could be read are printed before the damage
        // is reported.
        if (list.damage) throw *list.damage;
        return kSuccess;
    });
    // The array is closed and printed in one go here, so nothing of it appears until the last
    // document is done.
    if (jsonArray) {
        j.endArray();
        std::fputs(j.text().c_str(), stdout);
    }
    return status;
}

}  // namespace qvl::tool
