// qvl on several documents and through pipes, as scripts run it: each
// failure on its own line, the others done, the highest status at the end;
// "-" for standard input in every verb that reads a document and for
// standard output in every verb that writes one file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "ToolRun.h"
#include "host/png/Png.h"

namespace {

using namespace hosttest;

// A folder of documents: good ones, one that is not a document, one damaged
// (the sample with its last layer cut short) and a name that does not exist.
struct Batch {
    fs::path dir;
    std::string good, other, text, cut, missing;
};

Batch batch() {
    Batch b;
    b.dir = freshDir();
    b.good = (b.dir / "good.qvl").string();
    b.other = (b.dir / "other.qvl").string();
    b.text = (b.dir / "text.qvl").string();
    b.cut = (b.dir / "cut.qvl").string();
    b.missing = (b.dir / "missing.qvl").string();
    fs::copy_file(QVL_SAMPLE_PATH, b.good);
    qvl::DocumentPlan plan;
    plan.canvasWidth = 9;
    plan.canvasHeight = 7;
    plan.layers = {patternLayer(24, 9, 7, 1, false), patternLayer(8, 4, 3, 2, true)};
    plan.layers[1].name = "Dot";
    qvl::writeDocument(plan, b.other);
    writeBytes(b.text, Bytes(20000, 'x'));
    const Bytes sample = readBytes(QVL_SAMPLE_PATH);
    writeBytes(b.cut, Bytes(sample.begin(), sample.end() - 5000));
    return b;
}

TEST(QvlBatch, GoesOnPastABadDocumentAndExitsWithTheHighestStatus) {
    const Batch b = batch();
    struct Case {
        std::vector<std::string> files;
        int status;
        std::vector<std::string> failed;  // the files named in the error lines, in order
    } cases[] = {
        {{b.good, b.other}, 0, {}},
        {{b.good, b.text, b.other}, 3, {b.text}},
        {{b.cut, b.good}, 4, {b.cut}},
        {{b.missing, b.good}, 1, {b.missing}},
        {{b.text, b.cut, b.missing}, 4, {b.text, b.cut, b.missing}},
    };
    for (const Case& c : cases) {
        for (const char* verb : {"show", "export", "flatten", "check"}) {
            std::vector<std::string> args = {verb};
            args.insert(args.end(), c.files.begin(), c.files.end());
            const fs::path out = b.dir / (std::string(verb) + "-out");
            fs::remove_all(out);
            if (std::string(verb) == "export" || std::string(verb) == "flatten") args.push_back(out.string());
            SCOPED_TRACE(commandText(args));
            const ToolResult r = runTool(args);
            // check reports a document that is not one, or is damaged, in its
            // report on standard output, and only unreadable files on stderr.
            const bool check = std::string(verb) == "check";
            EXPECT_EQ(r.status, c.status) << r.err;
            std::vector<std::string> named;
            std::istringstream lines(r.err);
            for (std::string line; std::getline(lines, line);) {
                if (line.find(": wrote ") != std::string::npos) continue;  // export's summary
                for (const std::string& f : c.files)
                    if (line.rfind("qvl: " + f + ":", 0) == 0) named.push_back(f);
            }
            std::vector<std::string> expected;
            for (const std::string& f : c.failed)
                if (!check || f == b.missing) expected.push_back(f);
            EXPECT_EQ(named, expected) << r.err;
            // What the good documents make is there; nothing of a bad one.
            for (const std::string& f : c.files) {
                const bool good = std::find(c.failed.begin(), c.failed.end(), f) == c.failed.end();
                const std::string stem = fs::path(f).stem().string();
                if (std::string(verb) == "export") {
                    EXPECT_EQ(fs::exists(out / stem / "document.json"), good) << f;
                    if (!good) {
                        EXPECT_FALSE(fs::exists(out / stem)) << f;
                    }
                } else if (std::string(verb) == "flatten") {
                    EXPECT_EQ(fs::exists(out / (stem + ".png")), good) << f;
                } else if (std::string(verb) == "show" && good) {
                    EXPECT_NE(r.out.find(f + ": canvas "), std::string::npos) << f;
                }
            }
        }
    }
}

TEST(QvlBatch, SeveralDocumentsGoIntoAFolderEachOrAFileEach) {
    const Batch b = batch();
    // Each document's own results, as one-document runs make them.
    ASSERT_EQ(runTool({"flatten", b.good, (b.dir / "good-alone.png").string()}).status, 0);
    ASSERT_EQ(runTool({"export", b.other, (b.dir / "other-alone").string()}).status, 0);

    ToolResult r = runTool({"flatten", b.good, b.other, (b.dir / "flat").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesIn(b.dir / "flat"), (std::vector<std::string>{"good.png", "other.png"}));
    EXPECT_EQ(readBytes(b.dir / "flat" / "good.png"), readBytes(b.dir / "good-alone.png"));
    // One document into a folder that exists, as cp puts a file into one.
    r = runTool({"flatten", b.other, (b.dir / "flat").string(), "--no-clobber"});
    EXPECT_EQ(r.status, 6) << r.err;  // other.png is there already
    EXPECT_NE(r.err.find("flat/other.png: exists already"), std::string::npos) << r.err;

    r = runTool({"export", b.good, b.other, (b.dir / "layers").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesIn(b.dir / "layers"), (std::vector<std::string>{"good", "other"}));
    EXPECT_EQ(filesIn(b.dir / "layers" / "other"), filesIn(b.dir / "other-alone"));
    for (const std::string& f : filesIn(b.dir / "other-alone"))
        if (f != "document.json") {
            EXPECT_EQ(readBytes(b.dir / "layers" / "other" / f), readBytes(b.dir / "other-alone" / f));
        }

    // Several documents cannot go into one file, nor two of one name into one folder.
    fs::create_directories(b.dir / "again");
    fs::copy_file(b.other, b.dir / "again" / "good.qvl");
    const std::string twin = (b.dir / "again" / "good.qvl").string();
    struct Refusal {
        std::vector<std::string> args;
        std::string says;
    } refusals[] = {
        {{"flatten", b.good, b.other, (b.dir / "x.png").string()},
         "flatten: several documents go into a folder"},
        {{"export", b.good, b.other, (b.dir / "x.png").string()},
         "export: several documents go into a folder"},
        {{"flatten", b.good, twin, (b.dir / "twins").string()},
         "would both make " + (b.dir / "twins" / "good.png").string()},
        {{"export", b.good, twin, (b.dir / "twins").string()},
         "would both make " + (b.dir / "twins" / "good/").string()},
    };
    for (const Refusal& f : refusals) {
        SCOPED_TRACE(commandText(f.args));
        r = runTool(f.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(b.dir / "x.png"));
        EXPECT_FALSE(fs::exists(b.dir / "twins"));
    }
}

TEST(QvlBatch, ShowPrintsEachDocumentAndJsonAnArray) {
    const Batch b = batch();
    ToolResult r = runTool({"show", b.good, b.other, "--format", "%f %wx%h %n\\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, b.good + " 320x200 5\n" + b.other + " 9x7 2\n");

    r = runTool({"show", b.other, b.text, b.good, "--json"});
    EXPECT_EQ(r.status, 3);
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 3u);  // an element for every document, the failed one too
    EXPECT_EQ(j[0]["layerCount"], 2);
    EXPECT_EQ(j[1]["file"], b.text);
    EXPECT_EQ(j[1]["status"], 3);
    EXPECT_NE(j[1]["error"].get<std::string>().find("not a QVL document"), std::string::npos);
    EXPECT_EQ(j[2]["layers"].size(), 5u);
    // One document: one object, as before.
    EXPECT_TRUE(nlohmann::json::parse(runTool({"show", b.other, "--json"}).out).is_object());
}

TEST(QvlBatch, StandardInputAndOutputInEveryVerb) {
    const Batch b = batch();
    const std::string q = shellQuote(toolUnderTest()), d = b.dir.string() + "/";
    const auto sh = [&](const std::string& command) {
        const int raw = std::system(("sh -c " + shellQuote(command)).c_str());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    ASSERT_EQ(runTool({"flatten", b.good, d + "ref.png"}).status, 0);
    ASSERT_EQ(runTool({"export", b.good, "--layer", "Sun", d + "sun.png"}).status, 0);
    ASSERT_EQ(runTool({"show", b.good, "--format", "%N\\n"}).status, 0);
    const std::string names = runTool({"show", b.good, "--format", "%N\\n"}).out;
    // Each through a pipe (not a file standard input could seek in), its
    // result compared with what the same verb makes of the file.
    struct Case {
        std::string command;
        std::string result;    // a file the command makes
        std::string expected;  // what it must hold
    } cases[] = {
        {"cat " + b.good + " | " + q + " flatten - " + d + "p1.png", d + "p1.png", d + "ref.png"},
        {q + " flatten " + b.good + " - | cat >" + d + "p2.png", d + "p2.png", d + "ref.png"},
        {"cat " + b.good + " | " + q + " flatten - - >" + d + "p3.png", d + "p3.png", d + "ref.png"},
        {q + " export " + b.good + " --layer Sun - | cat >" + d + "p4.png", d + "p4.png", d + "sun.png"},
        {"cat " + b.good + " | " + q + " export - " + d + "p5", d + "p5/01-Sun.png", d + "sun.png"},
        {"cat " + b.good + " | " + q + " show - --format '%N\\n' >" + d + "p6.txt", d + "p6.txt", ""},
        {q + " create - --layer " + d + "sun.png | " + q + " export - --layer 0 " + d + "p7.png",
         d + "p7.png", d + "sun.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(sh(c.command), 0);
        if (c.expected.empty()) {
            const Bytes got = readBytes(c.result);
            EXPECT_EQ(std::string(got.begin(), got.end()), names);
        } else {
            EXPECT_EQ(readBytes(c.result), readBytes(c.expected));
        }
    }
    // A heading names standard input as such; check reads it too.
    ToolResult r = runTool({"show", "-"}, "", b.good);
    EXPECT_EQ(r.out.rfind("standard input: canvas 320x200", 0), 0u) << r.out;
    r = runTool({"check", "-"}, "", b.good);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("standard input: sound", 0), 0u) << r.out;
    // Standard input is read once.
    for (const char* verb : {"show", "check", "export", "flatten"}) {
        std::vector<std::string> args = {verb, "-", "-"};
        if (std::string(verb) == "export" || std::string(verb) == "flatten") args.push_back(d + "twice");
        r = runTool(args, "", b.good);
        EXPECT_EQ(r.status, 2) << verb;
        EXPECT_NE(r.err.find("- (standard input) is given more than once"), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// Runs the tool with standard input a pipe that this process feeds from
// `feed` until the tool stops reading (or `feed` is exhausted); returns
// what the tool did and how many bytes it took.
struct Piped {
    ToolResult tool;
    uint64_t taken = 0;
};

Piped runPiped(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::function<size_t(uint64_t at, uint8_t* out, size_t room)>& feed) {
    const fs::path dir = freshDir();
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = {toolUnderTest()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // This process's environment with each of `env` in place of an entry
    // of its name (getenv finds the first).
    std::vector<std::string> environment(env.begin(), env.end());
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
            return entry.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
        });
        if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> cenv;
    for (std::string& e : environment) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    Piped p;
    if (started != 0) {
        ::close(fds[1]);
        return p;
    }
    // The tool's end of the pipe closes when it stops: a write then fails
    // with EPIPE instead of killing this process.
    void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
    std::vector<uint8_t> block(1 << 16);
    for (;;) {
        const size_t n = feed(p.taken, block.data(), block.size());
        if (n == 0) break;
        const ssize_t w = ::write(fds[1], block.data(), n);
        if (w <= 0) break;
        p.taken += static_cast<uint64_t>(w);
    }
    ::close(fds[1]);
    std::signal(SIGPIPE, previous);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    p.tool.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const Bytes out = readBytes(dir / "out"), err = readBytes(dir / "err");
    p.tool.out.assign(out.begin(), out.end());
    p.tool.err.assign(err.begin(), err.end());
    return p;
}

// A stream of `total` bytes: `head` first, then "y\n" over and over.
std::function<size_t(uint64_t, uint8_t*, size_t)> endless(Bytes head, uint64_t total) {
    return [head = std::move(head), total](uint64_t at, uint8_t* out, size_t room) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(room, total - std::min(at, total)));
        for (size_t k = 0; k < n; ++k) {
            const uint64_t i = at + k;
            out[k] = i < head.size() ? head[static_cast<size_t>(i)] : (i % 2 == 0 ? 'y' : '\n');
        }
        return n;
    };
}

TEST(StandardInput, APipeOfWhatCannotBeADocumentIsRefusedOnceItsHeaderIsIn) {
    const Bytes sample = readBytes(QVL_SAMPLE_PATH);
    const Bytes header(sample.begin(), sample.begin() + 10008);  // the sample's header, then no signature
    const uint64_t plenty = uint64_t{64} << 20;                  // what `yes` would go on giving
    struct Case {
        const char* what;
        Bytes head;
        const char* says;
    } cases[] = {
        {"yes", {}, "not a QVL document: its bit depth is"},
        {"a header without the signature", header, "not a QVL document: the bytes behind its header"},
    };
    for (const Case& c : cases) {
        for (const char* verb : {"show", "check", "flatten"}) {
            SCOPED_TRACE(std::string(c.what) + ": " + verb);
            std::vector<std::string> args = {verb, "-"};
            if (std::string(verb) == "flatten") args.push_back((freshDir() / "out.png").string());
            // No temporary copy is made of it: a folder that does not exist
            // as TMPDIR changes nothing.
            const Piped p = runPiped(args, {"TMPDIR=/nonexistent/qvl"}, endless(c.head, plenty));
            EXPECT_EQ(p.tool.status, 3) << p.tool.err;
            EXPECT_NE(p.tool.err.find(std::string("standard input: ") + c.says), std::string::npos)
                << p.tool.err;
            // The header and what the pipe held by then, not the 64 MiB.
            EXPECT_LT(p.taken, uint64_t{2} << 20);
        }
    }
}

TEST(StandardInput, ADocumentThroughAPipeIsCopiedToTmpdirAndAFailedCopySaysWhere) {
    const Bytes sample = readBytes(QVL_SAMPLE_PATH);
    const Piped good = runPiped({"check", "-"}, {}, endless(sample, sample.size()));
    EXPECT_EQ(good.tool.status, 0) << good.tool.err;
    EXPECT_EQ(good.tool.out.rfind("standard input: sound", 0), 0u) << good.tool.out;
    EXPECT_EQ(good.taken, sample.size());
    const Piped nowhere =
        runPiped({"show", "-"}, {"TMPDIR=/nonexistent/qvl"}, endless(sample, sample.size()));
    EXPECT_EQ(nowhere.tool.status, 1) << nowhere.tool.err;
    EXPECT_NE(nowhere.tool.err.find("standard input: cannot make a temporary copy in /nonexistent/qvl: "),
              std::string::npos)
        << nowhere.tool.err;
    EXPECT_NE(nowhere.tool.err.find("TMPDIR"), std::string::npos) << nowhere.tool.err;
    EXPECT_EQ(std::count(nowhere.tool.err.begin(), nowhere.tool.err.end(), '\n'), 1) << nowhere.tool.err;
}

}  // namespace
