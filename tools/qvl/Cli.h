// What every verb of the qvl tool shares: the exit statuses, the options a
// verb declares and how its arguments are read against them, the run's
// settings (module, limits, how much to say), output names and the
// overwrite rules, and the loop over several documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/base/Budget.h"
#include "host/base/Error.h"
#include "host/base/Json.h"
#include "host/frontend/LayerSelection.h"
#include "host/output/OutputFile.h"
#include "host/png/PngEncoder.h"
#include "host/read/Document.h"
#include "host/read/Module.h"
#include "host/read/Stream.h"

namespace qvl::tool {

inline constexpr const char* kVersion = "1.1.0";

// The exit statuses are host/base/Error.h's, which Python's convert reports
// too. With several documents a run goes on past a failed one and exits
// with the highest status among them.
using qvl::ExitStatus;
using qvl::exitStatusFor;
using qvl::kDamaged;
using qvl::kFailure;
using qvl::kLimit;
using qvl::kNotDocument;
using qvl::kOutput;
using qvl::kSuccess;
using qvl::kUsage;

// An option a verb takes. A verb's options, its help text and its code live
// together in the verb's file; the help, the man page and the tests read
// them from there.
struct Option {
    const char* name;                 // "--layer"
    const char* value;                // "SEL"; nullptr for a flag
    const char* help;                 // one or more lines of the help text, not indented
    bool repeatable = false;          // may be given more than once
    const char* alias = nullptr;      // another spelling, "--layers"
    const char* shortName = nullptr;  // "-q"
};

struct Verb {
    const char* name;
    const char* summary;             // the overview's line for it
    std::vector<const char*> usage;  // synopsis lines, after "qvl "
    const char* description;         // paragraphs, pre-wrapped, blank lines between
    std::vector<Option> options;
    // Command lines that work on the bundled sample from the top of the
    // source tree after scripts/build.sh, each with a comment.
    std::vector<std::pair<const char*, const char*>> examples;
};

// The options every verb takes (--module, --max-memory, --quiet, ...).
const std::vector<Option>& globalOptions();
// Every verb, in the order the help lists them, and one by name (nullptr
// when there is none of that name).
const std::vector<const Verb*>& verbs();
const Verb* findVerb(const std::string& name);

// How much a run says on stderr besides its errors.
enum class Verbosity {
    Quiet,    // errors only
    Normal,   // errors, warnings, and what export wrote
    Verbose,  // also every output written, and at the end how long the run took and its peak memory
};

// The run's settings: the verb and its arguments, with the global options
// taken out wherever they stood.
struct Invocation {
    std::string verb;
    std::vector<std::string> args;
    std::filesystem::path module;  // empty: QVL_MODULE, else beside the tool
    Limits limits;                 // QVL_MAX_MEMORY / QVL_MAX_PIXELS, then --max-memory / --max-pixels
    Verbosity verbosity = Verbosity::Normal;
    bool sync = false;  // --sync: every output synced to disk, not only what replaces a file
    bool help = false;
};

// Reads the command line: the verb as the first argument that is not an
// option, global options anywhere before "--" (but as the value of a verb's
// option). Throws qvl::Error (usage) naming the option.
Invocation readCommandLine(const std::vector<std::string>& argv);

[[noreturn]] void usage(const std::string& verb, const std::string& message);

// A verb's arguments read against its options: "--opt VALUE", "--opt=VALUE",
// flags, and positionals ("--" ends the options; "-" is a positional).
// Refuses an unknown option, a missing value, a value given to a flag and a
// single-value option given twice, naming the option.
class Parsed {
  public:
    Parsed(const Verb& verb, const std::vector<std::string>& args);

    struct Item {
        const Option* option;  // nullptr: a positional
        std::string text;      // the option's value, or the positional
    };
    const std::vector<Item>& items() const { return items_; }  // in command-line order
    const std::vector<std::string>& positional() const { return positional_; }
    bool has(const char* name) const;
    std::optional<std::string> value(const char* name) const;

  private:
    std::vector<Item> items_;
    std::vector<std::string> positional_;
};

// Whole numbers and pairs as options take them ("--size 64x64"), refused
// with a usage error naming the option.
long long parseInteger(const std::string& verb, const std::string& option, const std::string& text,
                       long long lo, long long hi);
std::pair<long long, long long> parsePair(const std::string& verb, const std::string& option,
                                          const std::string& text, char sep, long long lo, long long hi);

// Up to 32 bits in hexadecimal, with or without 0x ("0x00010002", "ff"),
// as --property and a manifest's "property" take them: the value, or why
// the text is none (each caller says so in its own words).
struct Hex32 {
    enum Outcome { Value, NotHex, TooLarge } outcome;
    uint32_t value;  // when outcome is Value
};
Hex32 parseHex32(const std::string& text);

// --compression as export and flatten take it: fast, default or best
// (default when it is not given).
PngCompression readCompression(const std::string& verb, const Parsed& args);

// --layer and --exclude as a verb gives them, read before any document.
struct Selection {
    LayerSelection layers;
    LayerSelection exclude;
    bool given() const { return !layers.all() || !exclude.all(); }
    std::vector<int> resolve(const std::vector<std::string>& names, const std::string& document) const {
        return layers.resolve(names, document, exclude);
    }
};
Selection readSelection(const std::string& verb, const Parsed& args, const char* option = "--layer");

// --no-clobber and --force, and how outputs are named.
//  - By default an existing regular file is replaced (under a temporary
//    name, renamed over it when complete), as cp and a shell's > do, unless
//    it is read-only: a file whose permission bits let no one write it, or
//    that this process may not write, is refused, as cp refuses it.
//  - --no-clobber refuses every existing file; --force also replaces
//    read-only ones and accepts a name without the usual extension.
//  - A file's name must end in its extension (.png, .qvl), any case, or be
//    "-". What exists and is not a regular file (a FIFO, a terminal, a
//    /dev/fd/N of a shell's process substitution) is a stream and takes any
//    name.
//  - No output is one of the run's inputs, by any name (host/output's
//    rule): a verb puts every input it reads in `inputs` (documents, a
//    manifest, the PNGs of a document) and every output openOutput makes
//    is refused before it is written when it is one of them.
struct OutputPolicy {
    bool noClobber = false;
    bool force = false;
    std::vector<std::filesystem::path> inputs = {};
};
OutputPolicy readOutputPolicy(const std::string& verb, const Parsed& args);
bool hasExtension(const std::filesystem::path& path, const std::string& extension);
// An output file made as the policy says; `option` names how it was given
// for messages ("OUT.png").
OutputFile openOutput(const std::string& verb, const std::filesystem::path& path,
                      const std::string& extension, const OutputPolicy& policy, OutputOptions options = {});
// The checks of openOutput without opening: its name, a read-only target.
void checkOutput(const std::string& verb, const std::filesystem::path& path, const std::string& extension,
                 const OutputPolicy& policy);

// A name as a heading shows it: "standard input" for "-".
std::string shownName(const std::string& file);
// A file name for what is made of a document: its file name without the
// extension ("sample" for "dir/sample.qvl", "stdin" for "-").
std::string documentStem(const std::string& file);

// Messages on stderr besides errors, as the verbosity allows.
void warn(const Invocation& inv, const std::string& text);     // Normal and Verbose
void verbose(const Invocation& inv, const std::string& text);  // Verbose only
// A PNG's channels as messages name them: 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA.
const char* channelsText(int channels);
// "flat.png (320x200 RGBA, 101.5 KiB)": an output as --verbose reports it.
std::string writtenText(const std::filesystem::path& path, const std::string& what);

// The module, loaded when the first document needs it: a run on files that
// cannot be read never needs it. A module that cannot be loaded ends the
// run, whatever documents remain.
class ModuleOnce {
  public:
    explicit ModuleOnce(const Invocation& inv) : path_(resolveModulePath(inv.module)) {}
    const Module& get();

  private:
    std::filesystem::path path_;
    std::optional<Module> module_;
};

// One document opened through the module, as every reading verb needs it:
// the file first, so that a missing file is reported as such.
struct OpenDocument {
    Source source;
    StreamPtr stream;
    Document doc;
    Budget budget;
    OpenDocument(const std::string& file, ModuleOnce& module, const Invocation& inv);
};

// Runs `each` on every document in turn; it returns the document's status
// or throws. A failure is reported on its own line and the next document
// follows; the result is the highest status. A module that cannot be loaded
// ends the run at once (thrown).
int forEachDocument(const std::vector<std::string>& files,
                    const std::function<int(const std::string&)>& each);

// Runs `one(file, out)` for every document of a run writing into `target`:
// OUTDIR/NAME + suffix for each when `target` is a folder (one that exists,
// a name ending in '/', or with several documents a name without an
// extension, not "-"), made when missing and kept once something was
// written, two documents of one name refused first; else `target` itself,
// for one document only (several are a usage error). `folderSuffix` is
// asked only for a folder and may refuse (usage). Returns the highest
// status, as forEachDocument.
bool writesIntoFolder(const std::filesystem::path& target, size_t documents);
int forEachOutput(const std::string& verb, const std::vector<std::string>& files,
                  const std::filesystem::path& target, const std::function<std::string()>& folderSuffix,
                  const std::function<void(const std::string& file, const std::filesystem::path& out)>& one);

// Refuses, before anything is written, two documents whose outputs in
// `folder` would have one name (documentStem + suffix).
void refuseSameNames(const std::string& verb, const std::vector<std::string>& files,
                     const std::filesystem::path& folder, const std::string& suffix);

// A stable name for how a layer is stored ("rgb", "packed"), for JSON and
// --format.
const char* layerFormName(LayerForm form);

// Refuses "-" more than once among the documents: standard input can be read
// once.
void requireOneStandardInput(const std::string& verb, const std::vector<std::string>& files);
// Refuses standard output, where show and check print, when it is one of the
// documents (qvl show a.qvl >>a.qvl), by the rule every output follows.
void refuseStandardOutputOver(const std::vector<std::string>& files);

// The layers' names, as far as they can be read, and the damage that ended
// the reading, if any: the verbs list what comes before a damaged layer.
struct LayerList {
    std::vector<LayerDesc> layers;
    std::optional<Error> damage;
    std::vector<std::string> names() const;
};
LayerList readLayerList(Document& doc);
// The chosen layers' indices among those listed. A choice that cannot be
// made among the layers before a damaged one fails for the damage.
std::vector<int> chooseLayers(const Selection& selection, const LayerList& list, const std::string& file);

// A document that failed, as an element of a JSON array of documents:
// {"file", "error", "status"}.
void addFailureJson(JsonWriter& j, const std::string& file, const Error& e);

}  // namespace qvl::tool
