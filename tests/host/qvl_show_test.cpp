// show --format with every field, and show --layer with everything known
// about a layer, through the real tool on the sample and on layers no
// picture shows.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "ToolRun.h"
#include "host/base/Text.h"
#include "host/write/Writer.h"
#include "support/DocBuilder.h"

extern char** environ;

namespace {

using namespace hosttest;

// Extra options go after --format, so each case also shows that --layer and --exclude apply
// wherever they stand. The doubled backslashes reach the tool as a backslash and an n, which it
// must turn into a newline itself; cases without them expect output with no line end added.
TEST(QvlShow, FormatFieldsPrintALinePerDocumentOrPerLayer) {
    const std::string s = QVL_SAMPLE_PATH;
    // The size is read from disk, so the expected lines follow the sample file when it changes.
    const std::string bytes = std::to_string(fs::file_size(s));
    struct Case {
        std::vector<std::string> extra;  // --layer and the like
        const char* format;
        std::string out;  // "" with a status of 2: refused, saying `says`
        const char* says = "";
    } cases[] = {
        {{}, "%f|%w|%h|%d|%c|%n|%s\\n", s + "|320|200|24|3|5|" + bytes + "\n"},
        {{},
         "%[file] %[canvas-width]x%[canvas-height] %[depth] %[channels] %[layers] %[bytes]",
         s + " 320x200 24 3 5 " + bytes},
        {{"--layer", "Kite"},
         "%N:%x,%y..%X,%Y %Wx%H %o%% %O %p %m %k %K\\n",
         "Kite \xC2\xABred\xC2\xBB:286,-14..346,46 60x60 85% 217 0x00010002 yes 24 rgb\n"},
        {{"--layer", "Kite"},
         "%[name]:%[left],%[top]..%[right],%[bottom] %[width]x%[height] %[opacity]%% %[opacity-255] "
         "%[property] "
         "%[mask] %[bits] %[form]\\n",
         "Kite \xC2\xABred\xC2\xBB:286,-14..346,46 60x60 85% 217 0x00010002 yes 24 rgb\n"},
        {{"--layer", "3"}, "%i\\t%N\\n", "3\tMist (gray)\n"},
        {{}, "%i", "01234"},  // a layer field: every layer, nothing added
        {{"--exclude", "Sky,Kite"}, "%f:%i ", s + ":1 " + s + ":2 " + s + ":3 "},
        {{}, "a\\\\b %% \\x", "a\\b % \\x"},  // \\ a backslash; \x is no escape
        {{}, "%q", "", "show: --format: unknown field %q"},
        {{}, "%[nope]", "", "show: --format: unknown field %[nope]"},
        {{}, "%[name", "", "show: --format: %[ without its ]"},
        {{}, "50%", "", "show: --format: a lone % at the end (write %% for a percent sign)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"show", s, "--format", c.format};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        SCOPED_TRACE(commandText(args));
        const ToolResult r = runTool(args);
        // An empty `says` marks a case that must succeed, and its output is compared whole. A
        // refused case checks the status and the message, and leaves `out` unused.
        if (std::string(c.says).empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.out);
        } else {
            EXPECT_EQ(r.status, 2);
            // rfind with position 0 can match only at the start, so this is a starts-with test and
            // the message may go on after the text given.
            EXPECT_EQ(r.err.rfind(std::string("qvl: ") + c.says, 0), 0u) << r.err;
        }
    }
}

// Runs qvl with its standard output on a terminal of its own (a
// pseudo-terminal) and gives back what reached the terminal, line ends as
// the program wrote them.
std::string onTerminal(const std::vector<std::string>& args) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no terminal";
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<std::string> command = {toolUnderTest()};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::string got;
    if (spawned == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(slave);  // what is left in the terminal can be read now, then EIO
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
    } else {
        ::close(slave);
    }
    ::close(master);
    std::string out;  // the terminal's \r\n as the program's \n
    for (char c : got)
        if (c != '\r') out += c;
    return out;
}

TEST(QvlShow, NamesReachATerminalNeutralisedAndScriptsExactly) {
    const fs::path dir = freshDir();
    // A layer whose name holds ESC and U+009B (CSI), stored as Latin-1.
    qvl::DocumentPlan plan;
    plan.canvasWidth = plan.canvasHeight = 2;
    qvl::LayerPlan layer;
    layer.width = layer.height = 2;
    layer.name = "\x1b[31mX\xC2\x9B";
    layer.pixels.assign(12, 9);
    plan.layers.push_back(layer);
    const Bytes document = qvl::encodeDocument(plan);
    struct Case {
        std::string name;     // the file's name in `dir`
        std::string printed;  // as %f shows it
    } cases[] = {
        {"esc\x1b[2J.qvl", "esc?[2J.qvl"},
        {"line\nbreak.qvl", "line?break.qvl"},
        {"del\x7f.qvl", "del?.qvl"},
        {"csi\x9b"
         "31m.qvl",
         "csi?31m.qvl"},                         // C1 as one byte, no UTF-8
        {"c1\xC2\x9B.qvl", "c1?.qvl"},           // C1 in UTF-8
        {"latin\xE9.qvl", "latin\xE9.qvl"},      // not UTF-8, but no control
        {"utf\xC3\xA9.qvl", "utf\xC3\xA9.qvl"},  // é
    };
    const std::string d = dir.string() + "/";
    for (const Case& c : cases) {
        SCOPED_TRACE(qvl::printableText(c.name));
        writeBytes(d + c.name, document);
        const std::string file = d + c.name;
        const std::string format = "%f|%N|%[file-raw]|%[name-raw]\\n";
        // To a file: %f and %N neutralised, the raw fields exact.
        ToolResult r = runTool({"show", file, "--format", format});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, d + c.printed + "|?[31mX?|" + file + "|" + layer.name + "\n");
        // To a terminal: nothing raw.
        EXPECT_EQ(onTerminal({"show", file, "--format", format}),
                  d + c.printed + "|?[31mX?|" + d + c.printed + "|?[31mX?\n");
        // JSON: every control escaped, the whole valid UTF-8, and the file's
        // bytes given back by Python's os.fsencode.
        r = runTool({"show", file, "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        writeBytes(d + "show.json", Bytes(r.out.begin(), r.out.end()));
        for (size_t i = 0; i < r.out.size(); ++i) {
            const auto b = static_cast<unsigned char>(r.out[i]);
            EXPECT_FALSE(b < 0x20 && b != '\n') << "byte " << i;
            EXPECT_FALSE(b == 0x7F || (b == 0xC2 && i + 1 < r.out.size() &&
                                       static_cast<unsigned char>(r.out[i + 1]) <= 0x9F))
                << "byte " << i;
        }
        const std::string check =
            "import json, os, sys\n"
            "raw = open(sys.argv[1], 'rb').read()\n"
            "raw.decode('utf-8')\n"
            "doc = json.loads(raw)\n"
            "assert os.fsencode(doc['file']) == os.fsencode(sys.argv[2]), (doc['file'], sys.argv[2])\n"
            "assert doc['layers'][0]['name'] == '\\x1b[31mX\\x9b', doc['layers'][0]['name']\n";
        EXPECT_EQ(std::system(("python3 -c " + shellQuote(check) + " " + shellQuote(d + "show.json") + " " +
                               shellQuote(file))
                                  .c_str()),
                  0)
            << r.out;
        fs::remove(d + c.name);
    }
}

TEST(QvlShow, ALayerInDetailSaysHowTheFileStoresIt) {
    const std::string s = QVL_SAMPLE_PATH;
    const ToolResult r = runTool({"show", s, "--layer", "Kite"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The figures of the structure, as check reads them.
    const nlohmann::json checked = nlohmann::json::parse(runTool({"check", "--json", s, "--layer", "4"}).out);
    // Only layer 4 was asked for, so it stands at index 0 here. at() throws on an absent key,
    // where [] on a const json would be undefined.
    const nlohmann::json& l = checked.at(0).at("layers").at(0);
    const auto n = [&](const char* block, const char* key) {
        return std::to_string(l.at(block).at(key).get<uint64_t>());
    };
    // Expected values come from two places: offsets and sizes are taken from check, the rest is
    // fixed by the sample. A row is 60 pixels of 3 bytes, so 180. Opacity 217 is 85% of 255,
    // rounded. The name is 10 bytes as stored, with AB and BB for the quotation marks, although
    // each of these takes two bytes in the UTF-8 text printed.
    const std::vector<std::string> lines = {
        s + ": layer 4 \"Kite \xC2\xABred\xC2\xBB\"",
        "  bounds:    left 286, top -14, right 346, bottom 46 (width 60, height 60)",
        "  content:   RGB, shown",
        "  stored:    24 bits per pixel (rgb), 60 rows of 180 bytes, bottom row first, from byte " +
            std::to_string(l.at("pixelBlock").at("offset").get<uint64_t>() + 40),
        "  pixels:    block at byte " + n("pixelBlock", "offset") + ", " + n("pixelBlock", "size") +
            " bytes with its bitmap header",
        "  mask:      block at byte " + n("maskBlock", "offset") + ", 60 by 60, run stream from byte " +
            n("maskBlock", "runStreamOffset") + ", " + n("maskBlock", "runStreamSize") + " bytes",
        "  opacity:   217 of 255 (85%)",
        "  property:  0x00010002 (65538), not interpreted",
        "  name:      \"Kite \xC2\xABred\xC2\xBB\", 10 bytes: 4B 69 74 65 20 AB 72 65 64 BB",
    };
    std::string expected;
    for (const std::string& line : lines) expected += line + "\n";
    // Comparing the whole text makes an added, missing or reordered line fail.
    EXPECT_EQ(r.out, expected);
    // --json holds the same, with the name's bytes.
    const nlohmann::json j = nlohmann::json::parse(runTool({"show", s, "--layer", "Kite", "--json"}).out);
    // Stops the test before the [0] lookups below if the choice of layer gave none or several.
    ASSERT_EQ(j.at("layers").size(), 1u);
    EXPECT_EQ(j["layers"][0]["nameBytes"],
              (std::vector<int>{0x4B, 0x69, 0x74, 0x65, 0x20, 0xAB, 0x72, 0x65, 0x64, 0xBB}));
    EXPECT_EQ(j["layers"][0]["storage"]["maskBlock"]["runStreamSize"], l["maskBlock"]["runStreamSize"]);
}

// The three layers get the indexes 0, 1 and 2 in the order they are put in doc.layers, and the
// cases choose them by those numbers. A layer that cannot be shown as a picture is still described
// with status 0.
TEST(QvlShow, LayersWithoutPixelsAreDescribedAsSuch) {
    const fs::path dir = freshDir();
    TestDoc doc;
    TestLayer empty;
    empty.bitCount = 8;
    doc.layers = {empty, packedLayer(), upsideDownLayer()};
    writeBytes(dir / "odd.qvl", doc.build());
    struct Case {
        const char* layer;
        const char* content;
    } cases[] = {
        {"0", "  content:   empty: no pixels\n"},
        {"1", "  content:   not shown: stores 4 bits per pixel, packed, which no picture here shows\n"},
        {"2", "  content:   not shown: has a negative height (-3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        const ToolResult r = runTool({"show", (dir / "odd.qvl").string(), "--layer", c.layer});
        EXPECT_EQ(r.status, 0) << r.err;
        // The text for layer 2 has no newline at its end, so more may follow the height on that
        // line; the other two must end where given.
        EXPECT_NE(r.out.find(c.content), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  name:      \"\", 0 bytes\n"), std::string::npos) << r.out;
    }
}

}  // namespace
