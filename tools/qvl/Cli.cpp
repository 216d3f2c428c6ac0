/*
 * Reads a qvl command line in two passes and gives the verbs the helpers they share for options,
 * outputs and documents. readCommandLine takes the global options out and leaves the verb's own
 * arguments, as written, in Invocation::args; Parsed then reads those against the verb's options.
 * Both passes go through the same lookup, split and value functions, so an option is spelled the
 * same way in either. Failures travel as Error with a kind, which the loop over documents turns
 * into a line on stderr and an exit status. A module that cannot be loaded travels as RunEnds,
 * which that loop lets through.
 */
#include "Cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

#include "host/base/Os.h"
#include "host/base/Text.h"
#include "host/frontend/Options.h"

namespace qvl::tool {
namespace {

namespace fs = std::filesystem;

// A failure after which no further document can be read: the module.
class RunEnds : public Error {
  public:
    using Error::Error;
};

// The result points into `options`, so the vector must outlive it. An alias or short name yields
// the same pointer as the main name, which lets callers detect a repeated option by comparing
// pointers.
const Option* findOption(const std::vector<Option>& options, const std::string& name) {
    for (const Option& o : options)
        if (name == o.name || (o.alias != nullptr && name == o.alias) ||
            (o.shortName != nullptr && name == o.shortName))
            return &o;
    return nullptr;
}

// A lone "-" is a positional, standing for a standard stream. "--" does pass this test, so the
// readers handle it themselves.
bool looksLikeOption(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// "--opt=VALUE" split; the name alone for everything else.
std::pair<std::string, std::optional<std::string>> splitOption(const std::string& a) {
    // The split is at the first '=', so "--layer=a=b" gives "--layer" and "a=b", and "--layer="
    // gives an empty value rather than none. Short options are not split: "-q=1" stays whole and
    // matches no "-q".
    if (a.rfind("--", 0) == 0)
        if (auto eq = a.find('='); eq != std::string::npos) return {a.substr(0, eq), a.substr(eq + 1)};
    return {a, std::nullopt};
}

// The value of option `o` found at args[i]: given as --opt=VALUE or as the
// next argument (then i moves on); a flag must have none. Refusals go
// through `refuse`, which throws.
std::string optionValue(const Option& o, const std::optional<std::string>& inlineValue,
                        const std::vector<std::string>& args, size_t& i,
                        const std::function<void(const std::string&)>& refuse) {
    if (o.value == nullptr) {
        // "--quiet=" is refused too, since an empty inline value still counts as one given.
        if (inlineValue) refuse(std::string(o.name) + " takes no value; give it as " + o.name);
        return {};
    }
    if (inlineValue) return *inlineValue;
    // `refuse` must not return: the line below would then read past the end of args.
    if (i + 1 >= args.size()) refuse(std::string(o.name) + " needs a value (" + o.value + ")");
    // The next argument is taken whatever it looks like, even "--" or another option's name.
    // Moving i keeps the caller's loop from reading the value again as an argument.
    return args[++i];
}

std::string givenTwice(const Option& o, const std::string& first, const std::string& second) {
    return std::string(o.name) + " is given twice" +
           (o.value != nullptr ? " ('" + printableText(first) + "' and '" + printableText(second) + "')"
                               : std::string()) +
           "; give it once";
}

// Goes by the main name, so "-q" arrives here as "--quiet". An option added to globalOptions()
// needs a branch here as well, or it is accepted without effect.
void applyGlobal(Invocation& inv, const Option& o, const std::string& value) {
    const std::string name = o.name;
    const auto refuse = [&](const std::string& message) {
        throw Error(message + " (see qvl --help)", ErrorKind::Usage);
    };
    if (name == "--module") {
        if (value.empty()) refuse("--module needs a path");
        inv.module = pathFromUtf8(value);
    } else if (name == "--max-memory") {
        // Replaces what readCommandLine took from the environment, so the command line wins.
        inv.limits.memoryBytes = parseLimit(value, name, true);
    } else if (name == "--max-pixels") {
        inv.limits.pixels = parseLimit(value, name, false);
    } else if (name == "--quiet" || name == "--verbose") {
        const Verbosity v = name == "--quiet" ? Verbosity::Quiet : Verbosity::Verbose;
        // Only the opposite setting is refused: after "-q" the verbosity is Quiet, so "-v" differs
        // from it and fails.
        if (inv.verbosity != Verbosity::Normal && inv.verbosity != v)
            refuse("--quiet and --verbose contradict each other; give one");
        inv.verbosity = v;
    } else if (name == "--sync") {
        inv.sync = true;
    } else if (name == "--help") {
        inv.help = true;
    }
}

}  // namespace

const std::vector<Option>& globalOptions() {
    // One static vector for the whole process, so pointers to its elements stay valid and can be
    // compared between calls.
    static const std::vector<Option> options = {
        {"--module", "PATH", "the module to load; else $QVL_MODULE, else kivQvlv1.fll beside qvl"},
        {"--max-memory", "SIZE",
         "memory a document may make qvl use: bytes, or with K, M or G; 'none'\n"
         "(default 2G; also $QVL_MAX_MEMORY)"},
        {"--max-pixels", "N",
         "largest full-size picture qvl makes, in pixels, or 'none' (default\n"
         "268435456, 16384 x 16384; also $QVL_MAX_PIXELS)"},
        {"--quiet", nullptr, "errors only: no warnings, no summary of what export wrote", false, nullptr,
         "-q"},
        {"--verbose", nullptr,
         "also every file written, and at the end how long the run took and its\npeak memory", false, nullptr,
         "-v"},
        {"--sync", nullptr,
         "sync every output to disk before it counts as written; without it only\n"
         "a file that replaces another is (with its folder), not a new file or\n"
         "standard output"},
        {"--help", nullptr, "the help of qvl, or of the command", false, nullptr, "-h"},
    };
    return options;
}

[[noreturn]] void usage(const std::string& verb, const std::string& message) {
    throw Error(verb + ": " + message + " (see qvl " + verb + " --help)", ErrorKind::Usage);
}

// One walk over argv, in which the verb has to be found before its options can be recognised. For
// a verb that takes "--layer SEL", the arguments "-q VERB --layer --quiet a.qvl" set Quiet from
// "-q", copy "--layer" and "--quiet" together as option and value, and leave args as "--layer",
// "--quiet", "a.qvl".
Invocation readCommandLine(const std::vector<std::string>& argv) {
    Invocation inv;
    // The environment is read first, so that the options met in the loop can override it.
    inv.limits = Limits::fromEnvironment();
    inv.limits.memoryHint = "--max-memory";
    inv.limits.pixelHint = "--max-pixels";
    const Verb* verb = nullptr;
    bool optionsEnded = false;
    std::vector<std::pair<const Option*, std::string>> globalsSeen;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        const bool first = inv.verb.empty();
        // Counts only before the verb, and ends the reading at once: what follows it is not
        // checked. It is handed back in the place of the verb.
        if (first && a == "--version") {
            inv.verb = a;
            return inv;
        }
        // A second "--" fails this test and goes on as an ordinary argument.
        if (a == "--" && !optionsEnded) {
            optionsEnded = true;
            if (!first) inv.args.push_back(a);  // for the verb's reading too
            continue;
        }
        if (optionsEnded || !looksLikeOption(a)) {
            // The verb, then whatever the verb reads.
            if (first) {
                inv.verb = a;
                // An unknown verb is not refused here. It leaves `verb` null, so later options are
                // matched against the global ones alone and the rest go to args.
                verb = findVerb(a);
            } else {
                inv.args.push_back(a);
            }
            continue;
        }
        auto [name, inlineValue] = splitOption(a);
        // The verb's own options first, with their values, so that a value
        // that looks like a global option ("--name --quiet") stays a value.
        if (const Option* own = verb != nullptr ? findOption(verb->options, name) : nullptr) {
            inv.args.push_back(a);
            // The value travels with its option without being looked at. When it is missing,
            // nothing is added, and Parsed refuses the option under the verb's name.
            if (own->value != nullptr && !inlineValue && i + 1 < argv.size()) inv.args.push_back(argv[++i]);
            continue;
        }
        const Option* o = findOption(globalOptions(), name);
        if (o == nullptr) {
            if (first) {
                // A command's option before the command: say where it goes.
                for (const Verb* v : verbs())
                    if (findOption(v->options, name) != nullptr)
                        throw Error(name +
                                        " is an option of a command: give it after the command, as in qvl " +
                                        v->name + " ... " + name + " (see qvl " + v->name + " --help)",
                                    ErrorKind::Usage);
                throw Error("unknown option '" + printableText(a) + "' (see qvl --help)", ErrorKind::Usage);
            }
            inv.args.push_back(a);  // the verb refuses it, naming itself
            continue;
        }
        const auto refuse = [](const std::string& message) {
            throw Error(message + " (see qvl --help)", ErrorKind::Usage);
        };
        // May move i past the option's value.
        const std::string value = optionValue(*o, inlineValue, argv, i, refuse);
        // Each once, as a verb's own options: a second value is a mistake
        // more often than a change of mind.
        for (const auto& [seenOption, seenValue] : globalsSeen)
            if (seenOption == o && std::string(o->name) != "--help") refuse(givenTwice(*o, seenValue, value));
        // Added after the check above, so that an option is not compared with itself. The pointer
        // identifies it in any spelling: "--quiet" followed by "-q" counts as given twice.
        // "--help" alone may be repeated.
        globalsSeen.emplace_back(o, value);
        applyGlobal(inv, *o, value);
    }
    return inv;
}

// Fills two views of the same arguments: items_ holds options and positionals in their order,
// positional_ the positionals alone. With "--layer x -- -y", items_ gets the option with "x" and
// then the positional "-y", and positional_ gets "-y". Items point into verb.options, so the verb
// must outlive this object.
Parsed::Parsed(const Verb& verb, const std::vector<std::string>& args) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnded || !looksLikeOption(a)) {
            items_.push_back({nullptr, a});
            positional_.push_back(a);
            continue;
        }
        // Reached only while options are still being read; a later "--" has already been taken as
        // a positional above.
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        auto [name, inlineValue] = splitOption(a);
        const Option* o = findOption(verb.options, name);
        if (o == nullptr) usage(verb.name, "unknown option '" + printableText(a) + "'");
        const auto refuse = [&](const std::string& message) { usage(verb.name, message); };
        const std::string value = optionValue(*o, inlineValue, args, i, refuse);
        // Positionals hold a null option and so never match here.
        if (!o->repeatable)
            for (const Item& seen : items_)
                if (seen.option == o) refuse(givenTwice(*o, seen.text, value));
        // A flag is stored with an empty text, so has() is the way to ask for one.
        items_.push_back({o, value});
    }
}

// Compares with the main name only. An option given by its alias is found under its main name, and
// asking for the alias finds nothing.
bool Parsed::has(const char* name) const {
    return std::any_of(items_.begin(), items_.end(), [&](const Item& i) {
        return i.option != nullptr && std::string(i.option->name) == name;
    });
}

// Returns the first match; for a repeatable option the others are reached through items().
std::optional<std::string> Parsed::value(const char* name) const {
    for (const Item& i : items_)
        if (i.option != nullptr && std::string(i.option->name) == name) return i.text;
    return std::nullopt;
}

// The number reader's error does not name the verb, so it is thrown again as a usage error that
// does. usage() does not return, so no path leaves without a value.
long long parseInteger(const std::string& verb, const std::string& option, const std::string& text,
                       long long lo, long long hi) {
    try {
        return parseWholeNumber(text, option, lo, hi);
    } catch (const Error& e) {
        usage(verb, e.what());
    }
}

// Splits at the first separator: "64x48" with 'x' gives 64 and 48. Both halves keep to the same
// bounds, and the left one is read first, so its error is the one reported when both are wrong.
std::pair<long long, long long> parsePair(const std::string& verb, const std::string& option,
                                          const std::string& text, char sep, long long lo, long long hi) {
    const auto at = text.find(sep);
    if (at == std::string::npos)
        usage(verb, option + " '" + printableText(text) + "' needs the form A" + sep + "B");
    return {parseInteger(verb, option, text.substr(0, at), lo, hi),
            parseInteger(verb, option, text.substr(at + 1), lo, hi)};
}

Hex32 parseHex32(const std::string& text) {
    // A bare "0x" leaves nothing and is refused below as not hexadecimal.
    const std::string hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return {Hex32::NotHex, 0};
    // Leading zeros are not digits of the value.
    const size_t digits = hex.size() - std::min(hex.find_first_not_of('0'), hex.size());
    if (digits > 8) return {Hex32::TooLarge, 0};
    // At most eight significant digits remain, so neither strtoull nor the cast can lose any. The
    // character check above has already excluded signs and spaces, which strtoull would accept.
    return {Hex32::Value, static_cast<uint32_t>(std::strtoull(hex.c_str(), nullptr, 16))};
}

PngCompression readCompression(const std::string& verb, const Parsed& args) {
    const std::optional<std::string> v = args.value("--compression");
    if (!v) return PngCompression::Default;
    const std::optional<PngCompression> c = pngCompressionNamed(*v);
    if (!c) usage(verb, "--compression '" + printableText(*v) + "' is not fast, default or best");
    return *c;
}

// An option not given leaves its LayerSelection as constructed by default. A malformed one is
// thrown again as a usage error, so it fails before a document is opened.
Selection readSelection(const std::string& verb, const Parsed& args, const char* option) {
    Selection s;
    try {
        if (auto v = args.value(option)) s.layers = LayerSelection(*v, option);
        if (auto v = args.value("--exclude")) s.exclude = LayerSelection(*v, "--exclude");
    } catch (const Error& e) {
        usage(verb, e.what());
    }
    return s;
}

// `inputs` stays empty here: the verb has to fill it before openOutput, or the output is not
// compared with any input.
OutputPolicy readOutputPolicy(const std::string& verb, const Parsed& args) {
    OutputPolicy p{args.has("--no-clobber"), args.has("--force")};
    if (p.noClobber && p.force) usage(verb, "--no-clobber and --force contradict each other; give one");
    return p;
}

// Only the path's side is lowered, so `extension` must come in lower case with its dot, as ".png".
// The unsigned char parameter matters because tolower is undefined for negative values.
bool hasExtension(const fs::path& path, const std::string& extension) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == extension;
}

// The order matters: "-" and streams leave before the name is checked, so neither needs an
// extension. An existing file under --no-clobber is not refused here; openOutput passes that rule
// on to OutputFile.
void checkOutput(const std::string& verb, const fs::path& path, const std::string& extension,
                 const OutputPolicy& policy) {
    if (path == "-") return;
    const PathKind kind = pathKind(path);
    const bool exists = kind != PathKind::Missing;
    if (kind == PathKind::Other) return;  // a stream, a device: OutputFile knows what to do
    if (!policy.force && !hasExtension(path, extension))
        usage(verb, "the output " + printableText(path.string()) + " does not end in " + extension +
                        " (write it as NAME" + extension +
                        ", or - for standard output; --force writes it anyway)");
    if (exists && !policy.force && !policy.noClobber && isReadOnly(path))
        fail(path.string(), "is read-only; not replacing it (--force replaces it)", ErrorKind::Output);
}

// The policy overwrites noClobber and inputs in the caller's options and keeps the other fields.
// `force` is not passed on; it acts only in checkOutput.
OutputFile openOutput(const std::string& verb, const fs::path& path, const std::string& extension,
                      const OutputPolicy& policy, OutputOptions options) {
    checkOutput(verb, path, extension, policy);
    options.noClobber = policy.noClobber;
    options.inputs = policy.inputs;
    return OutputFile(path, options);
}

std::string shownName(const std::string& file) { return file == "-" ? "standard input" : file; }

// Only the last extension goes: "dir/a.b.qvl" gives "a.b". A path ending in a separator has no
// file name and gives "document". Stems are not unique, as "a/x.qvl" and "b/x.qvl" share "x";
// refuseSameNames checks for that.
std::string documentStem(const std::string& file) {
    if (file == "-") return "stdin";
    const fs::path name = pathFromUtf8(file).filename();
    std::string stem = name.has_extension() ? name.stem().string() : name.string();
    if (stem.empty() || stem == "." || stem == "..") stem = "document";
    return stem;
}

void warn(const Invocation& inv, const std::string& text) {
    if (inv.verbosity != Verbosity::Quiet) std::fprintf(stderr, "qvl: %s\n", printableText(text).c_str());
}

void verbose(const Invocation& inv, const std::string& text) {
    if (inv.verbosity == Verbosity::Verbose) std::fprintf(stderr, "qvl: %s\n", printableText(text).c_str());
}

// The empty first entry lets the channel count serve as the index; counts outside 1 to 4 give an
// empty text.
const char* channelsText(int channels) {
    static const char* const kText[] = {"", "gray", "gray+alpha", "RGB", "RGBA"};
    return channels >= 1 && channels <= 4 ? kText[channels] : "";
}

// Call it once the output is complete, since the size is read back from disk. The error_code
// overloads make a failed query drop the size from the text instead of throwing.
std::string writtenText(const fs::path& path, const std::string& what) {
    std::string text =
        "wrote " + (path == "-" ? std::string("standard output") : path.string()) + " (" + what;
    std::error_code ec;
    if (path != "-" && fs::is_regular_file(path, ec)) {
        const auto bytes = fs::file_size(path, ec);
        if (!ec) text += ", " + byteText(bytes);
    }
    return text + ")";
}

// The first call loads the module and later ones return the same object, which lives as long as
// this ModuleOnce.
const Module& ModuleOnce::get() {
    if (!module_) {
        try {
            module_.emplace(path_);
        } catch (const Error& e) {
            // Keeps message and kind but changes the type, so that forEachDocument stops instead
            // of repeating the same failure for each remaining document.
            throw RunEnds(e.what(), e.kind());
        }
    }
    return *module_;
}

// Members are initialised in the order the struct declares them, whatever the order here: the
// stream needs the source, and the document needs the stream. Moving a field would change when the
// module is loaded or use a member before it exists. Destruction runs in reverse, so the document
// goes before its stream.
OpenDocument::OpenDocument(const std::string& file, ModuleOnce& module, const Invocation& inv)
    : source(Source::file(pathFromUtf8(file))),
      stream(source.open()),
      doc(module.get(), *stream),
      budget(inv.limits, source.size(), source.name()) {}

int forEachDocument(const std::vector<std::string>& files,
                    const std::function<int(const std::string&)>& each) {
    int worst = kSuccess;
    for (const std::string& file : files) {
        int status = kSuccess;
        try {
            status = each(file);
        } catch (const RunEnds&) {
            // RunEnds derives from Error, so its handler has to stand before the one for Error,
            // which would otherwise catch it and go on.
            throw;
        } catch (const Error& e) {
            std::fflush(stdout);  // what was printed of this document comes before its error
            std::fprintf(stderr, "qvl: %s\n", printableText(e.what()).c_str());
            status = exitStatusFor(e.kind());
        } catch (const std::bad_alloc&) {
            std::fflush(stdout);
            std::fprintf(stderr, "qvl: %s: out of memory\n", printableText(shownName(file)).c_str());
            status = kFailure;
        }
        // Keeps the highest status so far, so a later success does not hide an earlier failure. An
        // empty list gives kSuccess.
        worst = std::max(worst, status);
    }
    return worst;
}

void refuseSameNames(const std::string& verb, const std::vector<std::string>& files, const fs::path& folder,
                     const std::string& suffix) {
    std::map<std::string, std::string> byName;
    for (const std::string& f : files) {
        // When the stem is already there, emplace changes nothing and `at` is the earlier entry,
        // so the message can name both documents.
        const auto [at, fresh] = byName.emplace(documentStem(f), f);
        if (!fresh)
            usage(verb, printableText(at->second) + " and " + printableText(f) + " would both make " +
                            printableText((folder / pathFromUtf8(at->first + suffix)).string()) +
                            "; give them in two runs");
    }
}

const char* layerFormName(LayerForm form) {
    switch (form) {
        case LayerForm::Colour:
            return "rgb";
        case LayerForm::Gray:
            return "gray";
        case LayerForm::Packed:
            return "packed";
        case LayerForm::Bitless:
            return "no-pixels";
        case LayerForm::NegativeHeight:
            return "negative-height";
    }
    // Reached only by a value without a case above. Without a default label, a compiler can warn
    // when a new enumerator is left out.
    return "unknown";
}

void requireOneStandardInput(const std::string& verb, const std::vector<std::string>& files) {
    if (std::count(files.begin(), files.end(), "-") > 1)
        usage(verb, "- (standard input) is given more than once; it can be read once");
}

void refuseStandardOutputOver(const std::vector<std::string>& files) {
    refuseSameFile(pathsFromUtf8(files), fs::path("-"));
}

std::vector<std::string> LayerList::names() const {
    std::vector<std::string> out;
    for (const LayerDesc& l : layers) out.push_back(l.name);
    return out;
}

// Layers are read from 0 without gaps, so a position in the list is also the layer's index in the
// document. If layer 3 of 5 is damaged, the list holds 0 to 2, `damage` holds the error, and layer
// 4 is not tried.
LayerList readLayerList(Document& doc) {
    LayerList list;
    for (int i = 0; i < doc.layerCount() && !list.damage; ++i) {
        try {
            const LayerDesc& d = doc.beginLayer(i);
            // Rows the file does not hold are damage that a listing sees too.
            if (d.content() == LayerContent::Pixels) requireBacked(d, doc.name(), doc.stream().size());
            // Added only after the check, so a layer whose rows are missing ends the list and is
            // not in it.
            list.layers.push_back(d);
        } catch (const Error& e) {
            // Other kinds of error are not a matter of one layer and end the listing altogether.
            if (e.kind() != ErrorKind::Damaged) throw;
            list.damage = e;
        }
    }
    return list;
}

std::vector<int> chooseLayers(const Selection& selection, const LayerList& list, const std::string& file) {
    try {
        return selection.resolve(list.names(), shownName(file));
    } catch (const Error&) {
        // The layer asked for may lie beyond the damage, so "no such layer" could mislead. When
        // the choice does succeed, the damage is not reported here; the caller has to look at
        // list.damage.
        if (list.damage) throw *list.damage;
        throw;
    }
}

// Writes one object into an array the caller has open. The file is given as on the command line,
// so "-" stays "-".
void addFailureJson(JsonWriter& j, const std::string& file, const Error& e) {
    j.beginObject().key("file").value(file);
    j.key("error").value(std::string(e.what())).key("status").value(exitStatusFor(e.kind()));
    j.endObject();
}

// For a target "out" that does not exist, one document makes a file and two make a folder.
// "out.png" with two documents is no folder unless one of that name exists, and forEachOutput
// refuses it.
bool writesIntoFolder(const fs::path& target, size_t documents) {
    std::error_code ec;
    const std::string t = target.string();
    return fs::is_directory(target, ec) || (!t.empty() && isFolderSeparator(t.back())) ||
           (documents > 1 && t != "-" && !target.has_extension());
}

int forEachOutput(const std::string& verb, const std::vector<std::string>& files, const fs::path& target,
                  const std::function<std::string()>& folderSuffix,
                  const std::function<void(const std::string& file, const fs::path& out)>& one) {
    if (!writesIntoFolder(target, files.size())) {
        if (files.size() > 1)
            usage(verb,
                  "several documents go into a folder: give OUTDIR, not " + printableText(target.string()));
        // A single document takes the same loop, so its errors are reported and turned into a
        // status in the same way.
        return forEachDocument(files, [&](const std::string& file) {
            one(file, target);
            return kSuccess;
        });
    }
    // The suffix and the name check both come before OutputFolder, so a usage error leaves no
    // folder behind.
    const std::string suffix = folderSuffix();
    refuseSameNames(verb, files, target, suffix);
    OutputFolder folder(target);
    bool anyDone = false;
    const int status = forEachDocument(files, [&](const std::string& file) {
        one(file, folder.path() / pathFromUtf8(documentStem(file) + suffix));
        // Reached only when `one` returned without throwing, so a run in which each document fails
        // does not keep the folder.
        anyDone = true;
        return kSuccess;
    });
    if (anyDone) folder.keep();
    return status;
}

}  // namespace qvl::tool
