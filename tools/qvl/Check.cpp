// qvl check FILE... [--layer SEL] [--exclude SEL] [--json]
#include "host/read/Check.h"

#include <cstdio>

#include "Cli.h"
#include "Verbs.h"
#include "host/base/Json.h"
#include "host/base/Os.h"
#include "host/base/Text.h"

namespace qvl::tool {
namespace {

// Adds a "broken" key and its array to whatever object the caller has open, so the document and
// each layer share one shape. An empty list still gives an empty array, so the key is present
// either way.
void brokenList(JsonWriter& j, const std::vector<BrokenRule>& list) {
    j.key("broken").beginArray();
    for (const BrokenRule& b : list)
        j.beginObject()
            .key("reason")
            .value(b.name)
            .key("rule")
            .value(b.rule)
            .key("text")
            .value(b.text)
            .endObject();
    j.endArray();
}

// Appends one object to the array that check() has opened. The layers are those the selection
// chose, and sound was judged over that same choice, so the two agree in the output.
void addJson(JsonWriter& j, const std::string& file, const DocumentCheck& c,
             const std::vector<const LayerCheck*>& layers, bool sound) {
    j.beginObject().key("file").value(file).key("sound").value(sound).key("size").value(c.fileSize);
    j.key("recognised").value(c.recognised);
    // A file that is not recognised gets no canvas or depth keys, and its layers array is empty
    // because check() chooses layers only for recognised documents.
    if (c.recognised) {
        j.key("canvas").beginObject().key("width").value(c.image.width).key("height").value(c.image.height);
        j.endObject().key("depth").value(c.image.depth());
    }
    brokenList(j, c.broken);
    j.key("layers").beginArray();
    for (const LayerCheck* l : layers) {
        const LayerStorage& s = l->storage;
        j.beginObject().key("index").value(l->index).key("name").value(l->name);
        j.key("bitCount").value(uint32_t{s.bitCount}).key("form").value(layerFormName(s.form));
        j.key("width").value(s.width).key("height").value(s.height);
        j.key("pixelBlock")
            .beginObject()
            .key("offset")
            .value(s.dataOffset)
            .key("size")
            .value(s.pixelBlockSize());
        j.key("rowSize").value(s.rowSize).endObject();
        // A mask offset of 0 stands for a layer without a mask. The key is written in both cases,
        // as null here, so a consumer can tell "no mask" from a missing field.
        if (s.maskOffset != 0) {
            j.key("maskBlock").beginObject().key("offset").value(s.maskOffset);
            j.key("runStreamOffset").value(s.runStreamOffset);
            // The size is optional and must be tested before it is dereferenced. Without it the
            // key is left out, while the offset above is still written.
            if (s.runStreamSize) j.key("runStreamSize").value(*s.runStreamSize);
            j.endObject();
        } else {
            j.key("maskBlock").null();
        }
        brokenList(j, l->broken);
        j.key("notes").beginArray();
        for (const std::string& n : l->notes) j.value(n);
        j.endArray().endObject();
    }
    j.endArray().endObject();
}

// The text counterpart of addJson: a summary line, then each chosen layer with its broken rules
// and notes, then the rules broken by the document as a whole.
void printText(const std::string& file, const DocumentCheck& c, const std::vector<const LayerCheck*>& layers,
               bool sound) {
    const std::string shownFile = printableText(shownName(file));
    // Returns before the canvas figures, which are reported only for a recognised document. The
    // list of broken rules may be empty here, so it is tested before front() is called.
    if (!c.recognised) {
        std::printf("%s: not sound: %s\n", shownFile.c_str(),
                    c.broken.empty() ? "it cannot be read" : printableText(c.broken.front().text).c_str());
        return;
    }
    // The layer count is the document's own, not the number chosen: with one layer picked out of
    // four, this says "4 layers" and one layer line follows. The cast makes the size match %llu
    // whatever its own integer type is.
    std::printf("%s: %s: canvas %ux%u, %d-bit, %d layer%s, %llu bytes\n", shownFile.c_str(),
                sound ? "sound" : "not sound", c.image.width, c.image.height, c.image.depth(),
                c.image.layerCount, c.image.layerCount == 1 ? "" : "s",
                static_cast<unsigned long long>(c.fileSize));
    for (const LayerCheck* l : layers) {
        const LayerStorage& s = l->storage;
        std::string line = "  layer " + std::to_string(l->index) + " \"" + printableText(l->name) + "\": ";
        // The depth, dimensions and row figures are printed only if the layer's header lies in the
        // file; otherwise the offset is all that is shown.
        if (s.headerInFile) {
            line += std::to_string(s.bitCount) + "-bit " + std::to_string(s.width) + " by " +
                    std::to_string(s.height) + ", pixel block at " + std::to_string(s.dataOffset) + " (" +
                    std::to_string(s.pixelBlockSize()) + " bytes, rows of " + std::to_string(s.rowSize) + ")";
        } else {
            line += "pixel block at " + std::to_string(s.dataOffset);
        }
        if (s.maskOffset != 0) {
            line += ", mask block at " + std::to_string(s.maskOffset);
            if (s.runStreamSize)
                line += ", run stream at " + std::to_string(s.runStreamOffset) + " (" +
                        std::to_string(*s.runStreamSize) + " bytes)";
        } else {
            line += ", no mask";
        }
        std::printf("%s\n", line.c_str());
        for (const BrokenRule& b : l->broken)
            std::printf("    broken: %s (%s)\n", printableText(b.text).c_str(), b.rule.c_str());
        for (const std::string& n : l->notes) std::printf("    note: %s\n", printableText(n).c_str());
    }
    // Not filtered by the selection: these also count against the document when only some layers
    // are reported.
    for (const BrokenRule& b : c.broken) std::printf("  broken: %s\n", printableText(b.text).c_str());
}

}  // namespace

// The table is built on the first call and the same object is returned from then on, so the
// reference stays valid. check() parses its arguments against it, and the exit codes told in its
// help text must be kept in step with the status check() returns.
const Verb& checkVerb() {
    static const Verb verb{
        "check",
        "every rule of the format; what breaks one",
        {"check FILE... [--layer SEL] [--exclude SEL] [--json]"},
        R"(Checks each document against every rule of the format: its header and
signature, each layer's blocks, its rows inside the file and its mask runs,
and the rows of each layer a picture shows read through the module; and
against the host's own rules that every verb applies (a layer's bounds fit
32 bits, no stored row is longer than the file). It costs what the file
holds, never what it claims. Prints, per document, whether it is sound, and
per layer how it is stored, every rule it breaks with the document's own
figures, and notes (layers no picture shows, rows shared with another layer,
an opacity stored outside 0 to 100 %, which readers clamp).
With --layer only the chosen layers are reported and judged; the rules of
the document as a whole always are. Exits 0 when every document is sound,
3 when one is not a QVL document, 4 when one breaks a rule.)",
        {
            {"--layer", "SEL", "the layers to report and judge", false, "--layers"},
            {"--exclude", "SEL", "leaves these layers out"},
            {"--json", nullptr, "the same as a JSON array, one object per document"},
        },
        {
            {"qvl check build/samples/sample.qvl", "sound, with how each layer is stored"},
            {"qvl check --json build/samples/sample.qvl", "as JSON"},
        },
    };
    return verb;
}

int check(const Invocation& inv) {
    const Parsed args(checkVerb(), inv.args);
    const std::vector<std::string>& files = args.positional();
    if (files.empty()) usage("check", "missing FILE");
    requireOneStandardInput("check", files);
    refuseStandardOutputOver(files);
    const Selection selection = readSelection("check", args);
    const bool json = args.has("--json");
    ModuleOnce module(inv);

    // With --json the documents are gathered in one array and printed in a single piece after the
    // last, so the text form and the JSON never mix.
    JsonWriter j;
    if (json) j.beginArray();
    const int status = forEachDocument(files, [&](const std::string& file) {
        DocumentCheck c;
        // The module is fetched inside the try as well, so an Error from loading it is reported
        // per document just like one from opening or checking the file.
        try {
            const Source source = Source::file(pathFromUtf8(file));
            c = checkDocument(module.get(), source, CheckOptions{inv.limits, {}});
        } catch (const Error& e) {
            // The failure takes this document's place in the array. The rethrow then hands it to
            // forEachDocument; without it the code would go on with an empty result and add a
            // second object for the same file.
            if (json) addFailureJson(j, file, e);
            throw;
        }
        // These point into c.layers, so that vector must not change until the output below is
        // done.
        std::vector<const LayerCheck*> layers;
        bool sound = c.broken.empty();
        if (c.recognised) {
            std::vector<std::string> names;
            for (const LayerCheck& l : c.layers) names.push_back(l.name);
            // The selection is resolved anew for each document, against the names of all its
            // layers. The names are in the order of c.layers, so a resolved index fits both.
            for (int i : selection.resolve(names, shownName(file))) {
                const LayerCheck& l = c.layers[static_cast<size_t>(i)];
                layers.push_back(&l);
                // Only chosen layers count: if layer 2 alone breaks a rule and layer 0 is chosen,
                // the document is still sound. A rule broken by the document itself has already
                // made it false.
                sound = sound && l.broken.empty();
            }
        }
        if (json) {
            addJson(j, file, c, layers, sound);
        } else {
            printText(file, c, layers, sound);
        }
        // Recognition is tested first, so a file that is no document gives kNotDocument even when
        // it also lists broken rules.
        return !c.recognised ? kNotDocument : sound ? kSuccess : kDamaged;
    });
    if (json) {
        j.endArray();
        std::fputs(j.text().c_str(), stdout);
    }
    return status;
}

}  // namespace qvl::tool
