// Choosing layers (host/frontend/LayerSelection.h) and colours (host/frontend/Colour.h), and
// the same choices through every verb of the real tool on a document of
// named layers.
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "ToolRun.h"
#include "Verbs.h"
#include "host/frontend/Colour.h"
#include "host/frontend/LayerSelection.h"
#include "host/png/Png.h"

namespace {

using namespace hosttest;

// Names chosen to make the rules matter: a name that begins another, a name
// that looks like an index, one with a comma, one empty.
const std::vector<std::string> kNames = {"Sky", "Sun", "Sunset", "Hills", "2024", "a,b", ""};

// Each row goes through two stages: the constructor reads the selector's syntax, and resolve then
// matches its terms against kNames. A row therefore says not only what is chosen or refused, but
// also which stage must refuse it.
TEST(LayerSelection, ChoosesByIndexNamePrefixListAndRangeOrSaysWhy) {
    struct Case {
        const char* selector;  // nullptr: every layer
        const char* exclude;   // nullptr: none
        // Indices into kNames in rising order, whatever order the selector gives them. For
        // example, "0-" without "Sun,=2024" starts as 0 to 6 and loses 1 and 4, leaving 0, 2, 3,
        // 5, 6; Sunset stays because Sun matches exactly. Rows that expect an error leave this
        // empty, and it is not compared.
        std::vector<int> chosen;
        const char* says;  // part of the error; "" when it succeeds
        // True where the text itself is malformed, so the constructor must throw. The default
        // suits both successes and selectors that are well formed but match nothing in this
        // document.
        bool parseError = false;
    } cases[] = {
        {"1", nullptr, {1}, ""},
        {"3,1,1", nullptr, {1, 3}, ""},  // index order, each once
        {"1-3", nullptr, {1, 2, 3}, ""},
        {"4-", nullptr, {4, 5, 6}, ""},
        {"Sky", nullptr, {0}, ""},
        {"Sun", nullptr, {1}, ""},   // exact before prefix: not Sunset too
        {"Suns", nullptr, {2}, ""},  // a unique prefix
        {"H", nullptr, {3}, ""},
        {"=2024", nullptr, {4}, ""},  // a name that looks like an index
        {"a\\,b", nullptr, {5}, ""},  // a comma in a name
        {" Sky , 1 ", nullptr, {0, 1}, ""},
        {"0-", "Sun,=2024", {0, 2, 3, 5, 6}, ""},
        {nullptr, "1-", {0}, ""},
        {"Su", nullptr, {}, "--layer Su: the names of several layers begin with it (1 Sun, 2 Sunset)"},
        {"Moon",
         nullptr,
         {},
         "doc.qvl: --layer Moon: no layer has that name or a name that begins with it; its layers are 0 Sky, "
         "1 Sun, "
         "2 Sunset, 3 Hills, 4 2024, 5 \"a,b\", 6 \"\""},
        {"2024", nullptr, {}, "--layer 2024: there is no layer 2024"},
        {"=Su", nullptr, {}, "--layer =Su: no layer has that name;"},
        {"7", nullptr, {}, "there is no layer 7"},
        {"2-9", nullptr, {}, "there is no layer 9"},
        {"9-", nullptr, {}, "there is no layer 9"},
        {nullptr, "0-", {}, "every layer without --exclude 0- leaves no layer"},
        {"Sky", "Moon", {}, "--exclude Moon: no layer has that name"},
        {"3-1", nullptr, {}, "--layer '3-1': the range 3-1 ends before it starts (write 1-3)", true},
        {"1,,2", nullptr, {}, "--layer '1,,2': an empty term", true},
        {"", nullptr, {}, "an empty term", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selector ? c.selector : "(all)") + " without " +
                     (c.exclude ? c.exclude : "-"));
        std::vector<int> got;
        // Starts as a kind no row expects, so the Usage check below can pass only if an error was
        // really caught.
        qvl::ErrorKind kind = qvl::ErrorKind::Failure;
        std::string message;
        bool parsed = false;
        try {
            const qvl::LayerSelection s =
                c.selector ? qvl::LayerSelection(c.selector, "--layer") : qvl::LayerSelection();
            // A default-made selection means every layer when it chooses, yet takes nothing away
            // when it is passed as the exclusion.
            const qvl::LayerSelection x =
                c.exclude ? qvl::LayerSelection(c.exclude, "--exclude") : qvl::LayerSelection();
            // Reached only when both constructors have returned; an error after this point comes
            // from resolve.
            parsed = true;
            got = s.resolve(kNames, "doc.qvl", x);
        } catch (const qvl::Error& e) {
            message = e.what();
            kind = e.kind();
        }
        // Success needs its own branch: searching a message for "" finds it in any text, so an
        // unexpected error would go unnoticed.
        if (std::string(c.says).empty()) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(got, c.chosen);
        } else {
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
            EXPECT_EQ(kind, qvl::ErrorKind::Usage);
            EXPECT_EQ(parsed, !c.parseError) << message;
        }
    }
    // A document of no layers has every layer of it, and nothing to choose.
    EXPECT_TRUE(qvl::LayerSelection().resolve({}, "empty.qvl").empty());
    // The selector "0" is well formed, so the refusal has to come from resolve, the first to learn
    // that there are no layers. The default selection above asks for nothing by name and gives an
    // empty list instead.
    EXPECT_NE(errorOf([] {
                  qvl::LayerSelection("0", "--layer").resolve({}, "empty.qvl");
              }).find("the document has no layers"),
              std::string::npos);
}

// Short forms double each digit, so #F80 becomes FF 88 00 and the fourth digit of #abcd gives an
// alpha of DD. Without alpha digits the colour is opaque, 255. Six digits are also accepted
// without the #, and names are matched whatever their case.
TEST(Colour, ReadsHexFormsAndCssNames) {
    using qvl::Rgba;
    struct Case {
        const char* text;
        // nullopt means the text must be refused, as with five digits, a bare # or an unknown
        // name.
        std::optional<Rgba> colour;
    } cases[] = {
        {"#fff", Rgba{255, 255, 255, 255}},
        {"#F80", Rgba{0xFF, 0x88, 0x00, 255}},
        {"#abcd", Rgba{0xAA, 0xBB, 0xCC, 0xDD}},
        {"#336699", Rgba{0x33, 0x66, 0x99, 255}},
        {"336699", Rgba{0x33, 0x66, 0x99, 255}},
        {"#12345678", Rgba{0x12, 0x34, 0x56, 0x78}},
        {"White", Rgba{255, 255, 255, 255}},
        {"steelblue", Rgba{0x46, 0x82, 0xB4, 255}},
        {"rebeccapurple", Rgba{0x66, 0x33, 0x99, 255}},
        {"navy", Rgba{0, 0, 0x80, 255}},
        {"transparent", Rgba{0, 0, 0, 0}},
        {"#12345", std::nullopt},
        {"#ggg", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
        {"bluish", std::nullopt},
        {"#1234567890", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(qvl::parseColour(c.text), c.colour) << c.text;
}

// A document whose layers have names to choose by, each a colour of its own.
struct NamedDocument {
    fs::path file;
    qvl::DocumentPlan plan;
};

// Writes the document to `dir` and also returns the plan it was written from, so a test can work
// out the expected file names and pixels without reading the file back.
NamedDocument namedDocument(const fs::path& dir) {
    NamedDocument d;
    d.file = dir / "named.qvl";
    d.plan.canvasWidth = 12;
    d.plan.canvasHeight = 10;
    const char* names[] = {"Back", "Sun", "Sunset", "Hills", "2024"};
    for (int i = 0; i < 5; ++i) {
        qvl::LayerPlan l = patternLayer(i == 3 ? 8 : 24, 6 + i, 5, i + 1, i % 2 == 1);
        // Position and opacity change with the index: layer 0 lies at 0,0 with 60 percent, layer 4
        // at 4,1 with 100 percent. This helps a composite of the wrong layers show up as different
        // pixels.
        l.left = i;
        l.top = i % 3;
        l.opacityPercent = 60 + 10 * i;
        l.name = names[i];
        d.plan.layers.push_back(std::move(l));
    }
    qvl::writeDocument(d.plan, d.file);
    return d;
}

// Runs each choice through show, check, export and flatten and holds all four to the same list of
// indices, so a verb that reads selectors in its own way fails here.
TEST(LayerSelection, EveryVerbTakesTheSameChoice) {
    const fs::path dir = freshDir();
    const NamedDocument doc = namedDocument(dir);
    const std::string f = doc.file.string();
    struct Case {
        const char* layer;
        const char* exclude;  // nullptr: none
        // Rising document indices again. "0,3-" gives 0, 3, 4 and the exclusion =2024 removes 4;
        // "=2024,B" gives 4 by exact name and 0 by prefix, listed as 0, 4.
        std::vector<int> chosen;
    } cases[] = {
        {"Sun", nullptr, {1}},      {"Sunse", nullptr, {2}},      {"0,3-", "=2024", {0, 3}},
        {"1-", "Hills", {1, 2, 4}}, {"=2024,B", nullptr, {0, 4}},
    };
    // Numbers the outputs of each case, so that files from an earlier case cannot appear in the
    // listing of a later one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layer) + " without " + (c.exclude ? c.exclude : "-"));
        std::vector<std::string> pick = {"--layer", c.layer};
        if (c.exclude) pick.insert(pick.end(), {"--exclude", c.exclude});
        // Takes the arguments by value and appends the options to that copy, leaving `pick`
        // unchanged for the next verb.
        const auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), pick.begin(), pick.end());
            return args;
        };
        // show: one line per chosen layer.
        ToolResult r = runTool(with({"show", f, "--format", "%i\\n"}));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string lines;
        for (int i : c.chosen) lines += std::to_string(i) + "\n";
        EXPECT_EQ(r.out, lines);
        // check: the chosen layers are the ones reported.
        r = runTool(with({"check", "--json", f}));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int> checked;
        const nlohmann::json report = nlohmann::json::parse(r.out);
        for (const auto& l : report.at(0).at("layers")) checked.push_back(l.at("index"));
        EXPECT_EQ(checked, c.chosen);
        // export: a PNG each, and the manifest lists them.
        const fs::path out = dir / ("export" + std::to_string(n));
        r = runTool(with({"export", f, out.string()}));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> pngs;
        // The file name is built from the layer's index in the document, not its place among the
        // chosen: for 0 and 3, the second PNG is still named for layer 3.
        for (int i : c.chosen) pngs.push_back(qvl::tool::layerFileName(i, doc.plan.layers[size_t(i)].name));
        pngs.push_back("document.json");
        EXPECT_EQ(filesIn(out), pngs);
        // flatten --layers: the composite of those layers alone.
        const fs::path flat = dir / ("flat" + std::to_string(n) + ".png");
        // flatten spells the option --layers, so `pick` cannot be reused here.
        std::vector<std::string> args = {"flatten", f, flat.string(), "--layers", c.layer};
        if (c.exclude) args.insert(args.end(), {"--exclude", c.exclude});
        r = runTool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Copying the whole plan keeps the canvas size; only the layers are replaced, in document
        // order, which the composite depends on.
        qvl::DocumentPlan subset = doc.plan;
        subset.layers.clear();
        for (int i : c.chosen) subset.layers.push_back(doc.plan.layers[size_t(i)]);
        // A difference of 1 is accepted, so the tool and the reference need not round alike.
        EXPECT_LE(maxDifference(qvl::readPng(flat).pixels, referenceComposite(subset, nullptr)), 1);
        ++n;
    }
    // A choice that matches nothing is a usage error in every verb, naming
    // the document's layers, and writes nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", f, "--layer", "Moon"},
          std::vector<std::string>{"check", f, "--layer", "Moon"},
          std::vector<std::string>{"export", f, (dir / "none").string(), "--layer", "Moon"},
          std::vector<std::string>{"flatten", f, (dir / "none.png").string(), "--layers", "Moon"}}) {
        SCOPED_TRACE(commandText(args));
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "qvl: " + f + ": --" + (args[0] == "flatten" ? "layers" : "layer") +
                      " Moon: no layer has that name or a name that begins with it; its layers are 0 Back, "
                      "1 Sun, 2 Sunset, 3 Hills, 4 2024\n");
    }
    // Of the four commands above, only export and flatten were given an output path, and these are
    // the two paths.
    EXPECT_FALSE(fs::exists(dir / "none"));
    EXPECT_FALSE(fs::exists(dir / "none.png"));
}

}  // namespace
