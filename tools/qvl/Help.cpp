// The help texts: the overview that `qvl --help` prints on one screen, each
// verb's help made of its Verb, and the manual page, in roff, made of
// the same texts (build/qvl.1, written at build time by qvl_manpage).
#include <sstream>

#include "Cli.h"
#include "Verbs.h"
#include "host/formats/OutputFormat.h"
#include "host/frontend/LayerTable.h"

namespace qvl::tool {
namespace {

// One row per exit status: overviewHelp() strings the brief forms into a sentence, while manPage()
// gives each status its own entry with the long text.
struct ExitDoc {
    int status;
    const char* brief;  // for the overview's one line
    const char* text;   // for a verb's help and the manual
};

// Rows print in this order. Each brief is followed by a comma in overviewHelp(), so it carries no
// closing punctuation of its own.
const ExitDoc kExitDocs[] = {
    {kSuccess, "success", "success"},
    {kFailure, "input unreadable or other failure",
     "an input file cannot be read (missing, unreadable, a PNG that is not one), the module cannot be "
     "loaded, "
     "or another failure"},
    {kUsage, "usage",
     "the command line asks for something that cannot be done: an unknown option, a missing "
     "argument, a layer selection that matches nothing"},
    {kNotDocument, "not a QVL document", "an input is not a QVL document"},
    {kDamaged, "damaged document", "a QVL document breaks a rule of the format (check names the rule)"},
    {kLimit, "limit exceeded", "reading a document would pass --max-memory, --max-pixels or a fixed limit"},
    {kOutput, "output not written",
     "an output cannot be created or written, or would replace what it may not"},
};

// Used twice: verbHelp() prints it with these line breaks, and manPage() passes it through
// roffParagraphs(), which refills it. A line that began with two spaces would be set there as a
// table.
const char* const kSelectionHelp =
    R"(SEL chooses layers: an index (2), a range (1-3, or 3- for 3 and above), a
name (Sun; else the one layer whose name begins so: Su), =NAME for a name
that looks like a number, and comma lists of these (0,Sun,3-). --exclude SEL
takes layers out again. A term that matches no layer is an error that lists
the document's layers.)";

// The plain-text label, in the order short name, name, value, alias: "--layers" with SEL and the
// alias "--layer" gives "--layers SEL (or --layer)". A null field leaves its part out.
// roffOptions() builds the same sequence with font markup, so a change of layout belongs in both.
std::string optionLabel(const Option& o) {
    std::string label = o.shortName != nullptr ? std::string(o.shortName) + ", " : std::string();
    label += o.name;
    if (o.value != nullptr) label += std::string(" ") + o.value;
    if (o.alias != nullptr) label += std::string(" (or ") + o.alias + ")";
    return label;
}

// Words of `text` in lines of at most `width` columns.
std::vector<std::string> wrapped(const std::string& text, size_t width) {
    // Splitting on whitespace drops the line breaks and runs of spaces in the text, so callers may
    // pass help that was already broken by hand. Empty text gives no lines at all.
    std::vector<std::string> lines;
    std::istringstream words(text);
    std::string word, line;
    while (words >> word) {
        // The 1 is the space that would join the word to the line. The test for an empty line lets
        // a word wider than the limit stand alone, uncut, without an empty line before it.
        if (!line.empty() && textWidth(line) + 1 + textWidth(word) > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// "  --layer SEL (or --layers)  text", the text wrapped in its column.
std::string optionLines(const std::vector<Option>& options) {
    // The text column is 79 - 24 = 55 wide.
    constexpr size_t kColumn = 24, kWidth = 79;
    std::string out;
    for (const Option& o : options) {
        const std::string label = "  " + optionLabel(o);
        // The 2 keeps a gap of at least two spaces before the text. "  --background COLOUR" is 21
        // long and 23 fits in 24, so its help starts beside it; "  --layers SEL (or --layer)" is
        // 27 and gets its own line.
        const bool own = label.size() + 2 > kColumn;  // a long label has a line of its own
        if (own) out += label + "\n";
        bool first = true;
        for (const std::string& line : wrapped(o.help, kWidth - kColumn)) {
            // A short label is printed only together with the first line of its help, so an option
            // needs help text to be listed.
            out += (first && !own ? padRight(label, kColumn) : std::string(kColumn, ' ')) + line + "\n";
            first = false;
        }
    }
    return out;
}

// An example as help shows it: its comment, then the command, long ones
// continued on further lines with a backslash as a shell reads them.
std::string exampleLines(const char* command, const char* comment) {
    constexpr size_t kWidth = 77;
    std::string out = "  # " + std::string(comment) + "\n";
    // The 4 is the first line's indent of two and the " \" that may follow it. wrapped() squeezes
    // runs of spaces, so an example command cannot contain spacing that matters.
    const std::vector<std::string> lines = wrapped(command, kWidth - 4);
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i == 0 ? "  " : "      ") + lines[i] + (i + 1 < lines.size() ? " \\\n" : "\n");
    return out;
}

// The roff form of text: backslashes, hyphens and lines that would read as
// requests escaped.
std::string roff(const std::string& text) {
    // Takes plain text only: markup such as \fB has to be added after this call, or its backslash
    // would be escaped and printed. Text that is then placed in mid-line may still begin with \&,
    // which has no width and does no harm there.
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            // \e prints a backslash; a doubled one could be interpreted again when roff rereads
            // the text.
            out += "\\e";
        } else if (c == '-') {
            // A bare hyphen may be set as a typographic one, and options copied from the page
            // would then fail in a shell.
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

// Paragraphs of a description: lines indented by two spaces are kept as
// they are (a table), the others are filled.
std::string roffParagraphs(const std::string& text) {
    std::istringstream lines(text);
    std::string line, out;
    // Whether a .nf is open. Requests are written only where this changes, so a table of several
    // lines gets one .nf and one .fi.
    bool verbatim = false;
    out += ".PP\n";
    while (std::getline(lines, line)) {
        const bool indented = line.rfind("  ", 0) == 0;
        if (indented != verbatim) {
            out += indented ? ".nf\n" : ".fi\n";
            verbatim = indented;
        }
        // An empty line does not count as indented, so a table just before it has been closed
        // above and the new paragraph starts in fill mode.
        if (line.empty() && !verbatim) {
            out += ".PP\n";
            continue;
        }
        out += roff(line) + "\n";
    }
    // Text that ends inside a table would otherwise leave whatever the caller appends unfilled.
    if (verbatim) out += ".fi\n";
    return out;
}

// .TP takes the next line as the tag and what follows as the indented body, so the label must stay
// on one line. Each piece goes through roff() by itself, which leaves the font changes around it
// intact.
std::string roffOptions(const std::vector<Option>& options) {
    std::string out;
    for (const Option& o : options) {
        out += ".TP\n";
        std::string label;
        if (o.shortName != nullptr) label += "\\fB" + roff(o.shortName) + "\\fR, ";
        label += "\\fB" + roff(o.name) + "\\fR";
        if (o.value != nullptr) label += " \\fI" + roff(o.value) + "\\fR";
        if (o.alias != nullptr) label += " (or \\fB" + roff(o.alias) + "\\fR)";
        out += label + "\n" + roff(o.help) + "\n";
    }
    return out;
}

// "picture", "layers" or "picture,layers": what a format's row holds.
std::string holdsText(const OutputFormat& f) {
    std::string out = f.picture != nullptr ? "picture" : "";
    if (f.layers != nullptr) out += std::string(out.empty() ? "" : ",") + "layers";
    return out;
}

// Joined without spaces, so that wrapped() and the narrow SUFFIXES column treat the list as one
// word.
std::string suffixesText(const OutputFormat& f) {
    std::string out;
    for (const char* s : f.suffixes) out += (out.empty() ? "" : ",") + std::string(s);
    return out;
}

}  // namespace

std::string formatsHelp() {
    // The 38 columns are an indent of 2, 6 for the name, 12 for the suffixes and 18 for what the
    // format holds; "picture,layers" takes 14 of those. The text gets the other 41.
    constexpr size_t kColumn = 38, kWidth = 79;
    const auto head = [](const std::string& name, const std::string& suffixes, const std::string& holds) {
        return padRight("  " + padRight(name, 6) + padRight(suffixes, 12) + holds, kColumn);
    };
    std::string out = "Output formats, chosen by the output's suffix (convert also by --format NAME):\n\n" +
                      head("NAME", "SUFFIXES", "HOLDS") + "KEEPS\n";
    for (const OutputFormat& f : outputFormats()) {
        bool first = true;
        // The colon alone makes at least one word, so each format gets its row even with an empty
        // title and keeps text.
        for (const std::string& line : wrapped(std::string(f.title) + ": " + f.keeps, kWidth - kColumn)) {
            out += (first ? head(f.name, suffixesText(f), holdsText(f)) : std::string(kColumn, ' ')) + line +
                   "\n";
            first = false;
        }
    }
    return out;
}

// The order here is the order of the commands in the overview and the manual. A verb missing from
// this list is also unknown to findVerb(), and so has no help.
const std::vector<const Verb*>& verbs() {
    static const std::vector<const Verb*> all = {&showVerb(),    &checkVerb(),   &exportVerb(),
                                                 &flattenVerb(), &convertVerb(), &createVerb()};
    return all;
}

// Matches the whole name exactly, with no abbreviations; null when there is no such verb.
const Verb* findVerb(const std::string& name) {
    for (const Verb* v : verbs())
        if (name == v->name) return v;
    return nullptr;
}

std::string overviewHelp() {
    std::string out =
        "Usage: qvl [OPTIONS] COMMAND ARGS...     (qvl COMMAND --help for each)\n\n"
        "Reads QVL layered image documents through the module kivQvlv1.fll.\n\n"
        "Commands:\n";
    for (const Verb* v : verbs()) {
        // The synopsis up to its options: "show FILE...".
        std::string head = v->usage.front();
        // Both cuts keep the whole string when nothing is found, since substr() accepts npos as a
        // length. "flatten FILE OUT.png [--background ..." becomes "flatten FILE OUT.png"; the
        // second cut is for an option written without a bracket.
        head = head.substr(0, head.find(" ["));
        head = head.substr(0, head.find(" --"));
        out += padRight("  " + head, 26) + v->summary + "\n";
    }
    // Written by hand, whereas manPage() takes its list from globalOptions(): a changed option has
    // to be edited here too.
    out += R"(Options of every command:
  --module PATH           the module (else $QVL_MODULE, else beside qvl)
  --max-memory SIZE       memory a document may cost (default 2G; none)
  --max-pixels N          largest full-size picture (default 16384 x 16384)
  -q, --quiet             errors only;  -v, --verbose  what was written, time
  --sync                  sync new outputs to disk too;  -h, --help, --version
SEL (--layer): 2, 1-3, 3-, Sun, Su (a unique start), =2024, lists: 0,Sun,3-.
FILE - is standard input, OUT - is standard output.
)";
    out += "Output formats: " + formatNames(nullptr) + " (qvl help formats).\n";
    // The exit statuses, wrapped.
    std::string text = "Exit status:";
    // The comma after the last row leads into the closing remark, which reads as one more item of
    // the list.
    for (const ExitDoc& e : kExitDocs) text += " " + std::to_string(e.status) + " " + e.brief + ",";
    text += " the highest of several documents. More in man qvl.";
    for (const std::string& line : wrapped(text, 78)) out += line + "\n";
    return out;
}

// Returns an empty string for an unknown name, which the caller can test. "formats" is a topic and
// not a verb, so it is answered before the lookup.
std::string verbHelp(const std::string& name) {
    if (name == "formats") return formatsHelp();
    const Verb* v = findVerb(name);
    if (v == nullptr) return "";
    std::string out;
    for (size_t i = 0; i < v->usage.size(); ++i)
        out += std::string(i == 0 ? "Usage: qvl " : "       qvl ") + v->usage[i] + "\n";
    out += "\n" + std::string(v->description) + "\n";
    const std::string name_ = v->name;
    // The verbs are listed by name, so a new one that takes SEL must be added here for its help to
    // explain the syntax.
    if (name_ == "show" || name_ == "export" || name_ == "flatten" || name_ == "check" || name_ == "convert")
        out += "\n" + std::string(kSelectionHelp) + "\n";
    out += "\nOptions:\n" + optionLines(v->options);
    out += "\nExamples:\n";
    for (const auto& [command, comment] : v->examples) out += exampleLines(command, comment);
    out +=
        "\nFILE - is standard input, OUT - standard output. qvl --help lists the options\n"
        "of every command and the exit statuses.\n";
    return out;
}

std::string manPage() {
    // The empty argument is the date, so the page depends only on the help texts and the version.
    std::string out = ".TH QVL 1 \"\" \"qvl " + std::string(kVersion) + "\" \"User Commands\"\n";
    out += ".SH NAME\nqvl \\- show, check, export, flatten, convert and create QVL layered image documents\n";
    out += ".SH SYNOPSIS\n.nf\n";
    for (const Verb* v : verbs())
        for (const char* u : v->usage) out += "\\fBqvl\\fR " + roff(u) + "\n";
    out += ".fi\n";
    out += ".SH DESCRIPTION\n" +
           roffParagraphs(
               "qvl reads QVL layered image documents through the import module kivQvlv1.fll, loaded\n"
               "at run time, and makes documents from PNG files. Every command takes the options\n"
               "below; FILE - is standard input and OUT - standard output.\n\n" +
               std::string(kSelectionHelp));
    out += ".SH OPTIONS\n" + roffOptions(globalOptions());
    out += ".TP\n\\fB\\-\\-version\\fR\nthe version of qvl\n";
    out += ".SH COMMANDS\n";
    // Each .nf needs its .fi and each .RS its .RE within the same round, or the setting would run
    // on into the next command.
    for (const Verb* v : verbs()) {
        out += ".SS \"qvl " + std::string(v->name) + "\"\n.nf\n";
        for (const char* u : v->usage) out += "\\fBqvl\\fR " + roff(u) + "\n";
        out += ".fi\n" + roffParagraphs(v->description) + roffOptions(v->options);
        out += ".PP\nExamples:\n.PP\n.nf\n.RS\n";
        // roff() is applied to the finished example, so the backslash that continues a long
        // command is printed and not read as an escape.
        for (const auto& [command, comment] : v->examples) out += roff(exampleLines(command, comment));
        out += ".RE\n.fi\n";
    }
    out +=
        ".SH \"EXIT STATUS\"\nThe same in every command; with several documents, qvl goes on past a failed "
        "one and exits with the highest status among them.\n";
    for (const ExitDoc& e : kExitDocs)
        out += ".TP\n.B " + std::to_string(e.status) + "\n" + roff(e.text) + "\n";
    out +=
        ".SH FORMATS\nThe output's suffix chooses its format (convert also takes \\fB\\-\\-format\\fR "
        "\\fINAME\\fR).\n";
    // The body line starts with a suffix; one with a leading dot would be taken for a request and
    // disappear without the \& from roff().
    for (const OutputFormat& f : outputFormats())
        out += ".TP\n.B " + std::string(f.name) + "\n" +
               roff(suffixesText(f) + " (" + holdsText(f) + "): " + f.title + ": " + f.keeps) + "\n";
    out += ".SH ENVIRONMENT\n";
    const std::pair<const char*, const char*> env[] = {
        {"QVL_MODULE", "the module to load when --module is not given"},
        {"QVL_MAX_MEMORY", "the memory limit when --max-memory is not given"},
        {"QVL_MAX_PIXELS", "the pixel limit when --max-pixels is not given"},
        {"QVL_THREADS", "how many threads the host library uses"},
        {"TMPDIR", "where standard input is kept while it is read"},
    };
    for (const auto& [name, text] : env) out += ".TP\n.B " + std::string(name) + "\n" + roff(text) + "\n";
    out += ".SH FILES\n.TP\n.I kivQvlv1.fll\nthe import module, looked for beside the qvl executable\n";
    return out;
}

}  // namespace qvl::tool
