// What qvl tells its user: the help on one screen, each command's help with
// examples that work on the bundled sample, the manual page and the bash
// completion made of the same options, --quiet and --verbose, and the
// colours --background takes.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "HostTestSupport.h"
#include "ToolRun.h"
#include "Verbs.h"
#include "host/formats/OutputFormat.h"
#include "host/png/Png.h"

namespace {

using namespace hosttest;

// Splits at newlines. A final newline adds no empty last line and empty text gives no lines, so a
// line count is the number of rows shown. Blank lines inside the text are kept, which the search
// for the end of the examples relies on.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are skipped, so
// a two-byte letter counts as one column. A character that a terminal draws two columns wide still
// counts as one.
size_t columns(const std::string& line) {
    return static_cast<size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(QvlHelp, TheOverviewFitsOneScreenAndNamesEveryCommandAndStatus) {
    const ToolResult r = runTool({"--help"});
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> lines = linesOf(r.out);
    EXPECT_LE(lines.size(), 24u) << r.out;
    for (const std::string& l : lines) EXPECT_LE(columns(l), 80u) << l;
    // The newline and two spaces before the name and the space after it tie the match to the start
    // of a list entry, so a name inside a sentence or at the front of a longer word does not
    // count.
    for (const qvl::tool::Verb* v : qvl::tool::verbs())
        EXPECT_NE(r.out.find(std::string("\n  ") + v->name + " "), std::string::npos) << v->name;
    // The exit statuses as scripts read them.
    for (const char* status :
         {"0 success", "1 input unreadable or other failure", "2 usage", "3 not a QVL document",
          "4 damaged document", "5 limit exceeded", "6 output not written"}) {
        // A status text may be broken across lines, so newlines become spaces before the search. A
        // continuation line that is indented would leave extra spaces and not match.
        std::string flat = r.out;
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        EXPECT_NE(flat.find(status), std::string::npos) << status;
    }
    EXPECT_EQ(runTool({"help"}).out, r.out);
    EXPECT_EQ(runTool({"help", "export"}).out, runTool({"export", "--help"}).out);
}

// Each command's help: lines of at most 80 columns, every option it takes,
// and examples that run as they stand from the top of a tree holding
// build/samples/sample.qvl, with qvl on PATH.
TEST(QvlHelp, EveryCommandsExamplesWorkOnTheSample) {
    const fs::path dir = freshDir();
    fs::create_directories(dir / "build" / "samples");
    fs::copy_file(QVL_SAMPLE_PATH, dir / "build" / "samples" / "sample.qvl");
    // The examples call the tool by its bare name, so its folder goes to the front of PATH below.
    const std::string path = fs::path(QVL_TOOL_PATH).parent_path().string();
    for (const qvl::tool::Verb* v : qvl::tool::verbs()) {
        SCOPED_TRACE(v->name);
        const ToolResult help = runTool({v->name, "--help"});
        ASSERT_EQ(help.status, 0);
        for (const std::string& l : linesOf(help.out)) EXPECT_LE(columns(l), 80u) << l;
        for (const qvl::tool::Option& o : v->options)
            EXPECT_NE(help.out.find(std::string("  ") + o.name), std::string::npos) << o.name;
        // The examples: after "Examples:", a comment line, then the command
        // (continued with a backslash), up to the blank line.
        const auto at = help.out.find("\nExamples:\n");
        ASSERT_NE(at, std::string::npos);
        std::vector<std::string> commands;
        // 11 is the length of the heading with its two newlines, so the first line taken is the
        // one after it.
        for (const std::string& l : linesOf(help.out.substr(at + 11))) {
            if (l.empty()) break;
            if (l.rfind("  #", 0) == 0) continue;
            // A command ending in a backslash takes the next line without its indentation. The
            // space before the backslash stays and separates the words: "a \" followed by "    b"
            // becomes "a b".
            if (!commands.empty() && commands.back().size() > 1 && commands.back().back() == '\\') {
                commands.back().pop_back();
                commands.back() += l.substr(l.find_first_not_of(' '));
            } else {
                commands.push_back(l.substr(2));
            }
        }
        EXPECT_GE(commands.size(), 2u);
        // A folder for each command keeps its results apart from the others'. Its examples run
        // there in order, so one may use what an earlier one made. The sample is reached through a
        // link, not copied, so all commands share the same file.
        const fs::path work = dir / v->name;
        fs::create_directories(work);
        fs::create_directory_symlink(dir / "build", work / "build");
        for (const std::string& c : commands) {
            SCOPED_TRACE(c);
            EXPECT_NE(c.find("build/samples/sample.qvl"), std::string::npos);
            // The outer shell changes folder and expands the old $PATH; the example is quoted as a
            // single argument to an inner sh, so pipes and quotes in it are read there. The
            // redirection stands outside and covers all that the example prints.
            const std::string cmd = "cd " + shellQuote(work.string()) + " && PATH=" + shellQuote(path) +
                                    ":\"$PATH\" sh -c " + shellQuote(c) + " >/dev/null 2>&1";
            EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
    }
}

TEST(QvlHelp, TheManualPageHoldsTheSameOptionsAndStatuses) {
    const fs::path page = fs::path(QVL_TOOL_PATH).parent_path() / "qvl.1";
    const Bytes b = readBytes(page);
    const std::string man(b.begin(), b.end());
    ASSERT_FALSE(man.empty()) << page;
    EXPECT_EQ(man, qvl::tool::manPage());  // built from the texts this tool has
    // The page writes a hyphen as \- so that it is set as a plain minus: --quiet is looked for as
    // \-\-quiet between the bold and roman font marks.
    const auto escaped = [](std::string s) {
        std::string out;
        for (char c : s) out += c == '-' ? std::string("\\-") : std::string(1, c);
        return out;
    };
    for (const qvl::tool::Verb* v : qvl::tool::verbs()) {
        EXPECT_NE(man.find(std::string(".SS \"qvl ") + v->name + "\""), std::string::npos) << v->name;
        for (const qvl::tool::Option& o : v->options)
            EXPECT_NE(man.find("\\fB" + escaped(o.name) + "\\fR"), std::string::npos)
                << v->name << " " << o.name;
    }
    for (const qvl::tool::Option& o : qvl::tool::globalOptions())
        EXPECT_NE(man.find("\\fB" + escaped(o.name) + "\\fR"), std::string::npos) << o.name;
    for (int status = 0; status <= 6; ++status)
        EXPECT_NE(man.find(".TP\n.B " + std::to_string(status) + "\n"), std::string::npos) << status;
    // groff (Debian's groff-base) reads it without a warning.
    const fs::path dir = freshDir();
    // -ww turns on all warnings and -z drops the formatted page. Warnings need not change the exit
    // status, so standard error is kept in a file and must be empty as well.
    const std::string cmd = "groff -man -ww -z " + shellQuote(page.string()) + " 2>" +
                            shellQuote((dir / "warnings.txt").string());
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const Bytes warnings = readBytes(dir / "warnings.txt");
    EXPECT_TRUE(warnings.empty()) << std::string(warnings.begin(), warnings.end());
}

// The output formats' table is what `qvl help formats`, the manual page and
// the completion (which reads `qvl help formats`) list: every row with its
// suffixes and what it holds, in lines of at most 80 columns.
TEST(QvlHelp, TheFormatsTableIsListedByHelpAndTheManualPage) {
    const ToolResult r = runTool({"help", "formats"});
    ASSERT_EQ(r.status, 0);
    for (const std::string& l : linesOf(r.out)) EXPECT_LE(columns(l), 80u) << l;
    const Bytes b = readBytes(fs::path(QVL_TOOL_PATH).parent_path() / "qvl.1");
    const std::string man(b.begin(), b.end());
    ASSERT_NE(man.find(".SH FORMATS\n"), std::string::npos);
    const std::regex row(R"(^  (\w+) +(\.[\w.,]+) +(picture,layers|picture|layers) +\S.*$)");
    std::map<std::string, std::string> listed;  // name: suffixes
    for (const std::string& l : linesOf(r.out)) {
        std::smatch m;
        if (std::regex_match(l, m, row)) listed[m[1].str()] = m[2].str();
    }
    ASSERT_EQ(listed.size(), qvl::outputFormats().size()) << r.out;
    for (const qvl::OutputFormat& f : qvl::outputFormats()) {
        std::string suffixes;
        for (const char* s : f.suffixes) suffixes += (suffixes.empty() ? "" : ",") + std::string(s);
        EXPECT_EQ(listed[f.name], suffixes) << f.name;
        EXPECT_NE(man.find(".TP\n.B " + std::string(f.name) + "\n"), std::string::npos) << f.name;
        // A name with a format's suffix finds that row, in any case.
        for (const char* s : f.suffixes) {
            std::string upper = std::string("dir/A") + s;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            EXPECT_EQ(qvl::formatForPath(upper), &f) << upper;
        }
        EXPECT_EQ(qvl::formatNamed(f.name), &f);
    }
    EXPECT_EQ(qvl::formatForPath("out.txt"), nullptr);
    EXPECT_EQ(qvl::formatForPath(".png"), nullptr);  // a hidden file with no suffix
}

// The completion script lists each command's options as _qvl_opts_VERB;
// they must be the options the command takes, under every spelling.
TEST(QvlHelp, TheBashCompletionOffersEveryOptionOfEveryCommand) {
    std::ifstream in(QVL_COMPLETION_PATH);
    ASSERT_TRUE(in) << QVL_COMPLETION_PATH;
    std::map<std::string, std::set<std::string>> listed;
    // Group 2 is the command and group 3 its options; on the global line group 2 takes no part in
    // the match, which selects the key "global" below. The raw string needs the delimiter re
    // because the pattern itself holds a parenthesis followed by a quote.
    const std::regex line(R"re(^_qvl_(opts_(\w+)|global)="([^"]*)"$)re");
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        std::istringstream words(m[3].str());
        const std::string key = m[2].matched ? m[2].str() : "global";
        for (std::string w; words >> w;) listed[key].insert(w);
    }
    // An alias or a short name may be null, where an option has none.
    const auto spellings = [](const std::vector<qvl::tool::Option>& options) {
        std::set<std::string> out;
        for (const qvl::tool::Option& o : options)
            for (const char* name : {o.name, o.alias, o.shortName})
                if (name != nullptr) out.insert(name);
        return out;
    };
    // Whole sets are compared, so an option the script lists but the command does not take fails
    // too. A command without a line in the script gets an empty set here.
    for (const qvl::tool::Verb* v : qvl::tool::verbs())
        EXPECT_EQ(listed[v->name], spellings(v->options)) << v->name;
    EXPECT_EQ(listed["global"], spellings(qvl::tool::globalOptions()));
}

TEST(QvlHelp, QuietSaysOnlyErrorsAndVerboseWhatWasWrittenAndWhatItCost) {
    const fs::path dir = freshDir();
    const std::string s = QVL_SAMPLE_PATH, d = dir.string() + "/";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // regular expressions, one per line of stderr
    } cases[] = {
        {{"export", s, d + "a"},
         {"qvl: .*sample.qvl: wrote 5 layers and document.json to .*/a \\(00-Sky.png ... "
          "04-Kite_red.png\\)"}},
        {{"--quiet", "export", s, d + "b"}, {}},
        {{"-v", "export", s, d + "c", "--layer", "Sun,Mist"},
         {"qvl: wrote .*/c/01-Sun.png \\(72x72 RGBA, .*\\)",
          "qvl: wrote .*/c/03-Mist_gray.png \\(320x34 gray\\+alpha, .*\\)",
          "qvl: wrote .*/c/document.json \\(2 layers, .* bytes\\)", "qvl: took [0-9.]+ s, peak memory .*"}},
        {{"flatten", s, d + "f.png"}, {}},
        {{"flatten", s, d + "g.png", "--verbose", "--background", "red"},
         {"qvl: wrote .*/g.png \\(320x200 RGB, 5 layers composited, .*\\)", "qvl: took .*"}},
        {{"create", d + "h.qvl", "--verbose", "--from", d + "a/document.json"},
         {"qvl: wrote .*/h.qvl \\(5 layers, 24-bit, .*\\)", "qvl: took .*"}},
        {{"show", s, "--verbose"}, {"qvl: took .*"}},
        {{"--verbose", "show", d + "missing.qvl"}, {"qvl: .*missing.qvl: cannot open: .*", "qvl: took .*"}},
        {{"--quiet", "show", d + "missing.qvl"}, {"qvl: .*missing.qvl: cannot open: .*"}},  // errors still
    };
    // The cases share one folder and their order matters: the create case reads the
    // a/document.json that the first case exported.
    for (const Case& c : cases) {
        SCOPED_TRACE(commandText(c.args));
        const ToolResult r = runTool(c.args);
        const std::vector<std::string> lines = linesOf(r.err);
        // The count is checked first, and stops the test, because the loop indexes both lists. It
        // also catches extra lines, above all under --quiet.
        ASSERT_EQ(lines.size(), c.lines.size()) << r.err;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << lines[i];
    }
}

// The background under a document whose corner no layer covers, and under
// a half-covered pixel: opaque colours give RGB, others RGBA blended under.
TEST(QvlHelp, BackgroundsInEveryFormAndByName) {
    const fs::path dir = freshDir();
    qvl::DocumentPlan plan;
    plan.canvasWidth = 4;
    plan.canvasHeight = 2;
    qvl::LayerPlan l;
    l.bitCount = 24;
    l.width = 1;
    l.height = 1;
    l.left = 3;
    l.top = 1;
    l.pixels = {200, 100, 0};
    // Coverage of 128 out of 255 over white gives red (200 * 128 + 255 * 127) / 255 = 227.
    l.mask = Bytes{128};
    plan.layers = {l};
    qvl::writeDocument(plan, dir / "corner.qvl");
    // Short hex forms double their digits, so #00f8 is 0000ff88 with alpha 136. For #0000ff80 the
    // covered pixel's alpha is 128 + 128 * 127 / 255, about 192, and its red 200 * 128 / 191.75,
    // about 133, since the colours are stored unmultiplied.
    struct Case {
        const char* background;
        int channels;
        Bytes corner;   // pixel 0,0
        Bytes covered;  // pixel 3,1: the layer, half over the background
    } cases[] = {
        {"#fff", 3, {255, 255, 255}, {227, 177, 127}},
        {"#FF8800", 3, {255, 136, 0}, {227, 118, 0}},
        {"navy", 3, {0, 0, 128}, {100, 50, 64}},
        {"SteelBlue", 3, {70, 130, 180}, {135, 115, 90}},
        {"#0000ff80", 4, {0, 0, 255, 128}, {133, 67, 85, 192}},
        {"#00f8", 4, {0, 0, 255, 136}, {131, 65, 88, 196}},
        {"transparent", 4, {0, 0, 0, 0}, {200, 100, 0, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.background);
        const fs::path out = dir / "flat.png";
        // All cases write the same name, so the last result is removed lest it be read as this
        // one's.
        fs::remove(out);
        const ToolResult r =
            runTool({"flatten", (dir / "corner.qvl").string(), out.string(), "--background", c.background});
        ASSERT_EQ(r.status, 0) << r.err;
        const qvl::PngImage img = qvl::readPng(out);
        ASSERT_EQ(img.channels, c.channels);
        const size_t n = size_t(c.channels);
        EXPECT_EQ(Bytes(img.pixels.begin(), img.pixels.begin() + long(n)), c.corner);
        // Row 1 of a canvas 4 wide, column 3, is pixel 7: byte 21 in RGB, byte 28 in RGBA.
        const size_t at = (1 * 4 + 3) * n;
        const Bytes covered(img.pixels.begin() + long(at), img.pixels.begin() + long(at + n));
        // Blending may round either way, hence a difference of 1; the corner, which is the
        // background alone, must match exactly.
        EXPECT_LE(maxDifference(covered, c.covered), 1);
    }
}

}  // namespace
