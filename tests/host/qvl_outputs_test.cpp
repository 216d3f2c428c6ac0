// What qvl does to the files it is told to write: replace a writable one,
// keep a read-only one unless --force, refuse every existing one with
// --no-clobber; names that say PNG (or QVL) for files, any name for streams;
// export's folder never a PNG's name; single-value options once; no output
// is ever one of the run's inputs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "HostTestSupport.h"
#include "ToolRun.h"
#include "host/png/Png.h"
#include "host/write/Writer.h"

// Declared here for the two tests that spawn processes themselves. runWithStdout hands it on
// unchanged; the SIGKILL test copies it behind settings of its own.
extern char** environ;

namespace {

using namespace hosttest;

// What stands at the output path before the run. Writable and ReadOnly files start with the same
// three bytes; ReadOnly then also loses its write permission.
enum class Target { Missing, Writable, ReadOnly, Directory };

// Each row runs qvl once on a file name of its own, so rows sharing the folder cannot affect each
// other. A status of 0 asks for a silent run and a finished file; another status asks for one line
// of error and an output path left as it was.
TEST(QvlOutputs, ExistingFilesAreReplacedKeptOrRefusedAsTheOptionsSay) {
    const fs::path dir = freshDir();
    const std::string s = QVL_SAMPLE_PATH;
    // The picture of a plain run. A successful flatten row must match it byte for byte, so neither
    // the output's name nor --force may change what is written.
    ASSERT_EQ(runTool({"flatten", s, (dir / "ref.png").string()}).status, 0);
    const Bytes ref = readBytes(dir / "ref.png");
    // Input for the create rows: 2x2 pixels of 3 channels make 12 bytes, each of them 7.
    qvl::writePng(dir / "layer.png", qvl::PngImage{2, 2, 3, Bytes(12, 7)});
    const Bytes old = {1, 2, 3};
    struct Case {
        const char* verb;  // flatten or create
        const char* name;
        Target target;
        std::vector<std::string> options;
        int status;
        // A piece of the expected message, looked up anywhere in stderr. Rows with status 0 leave
        // it empty, because for them stderr itself must be empty.
        const char* says;  // in the error
    } cases[] = {
        {"flatten", "a.png", Target::Missing, {}, 0, ""},
        {"flatten", "b.png", Target::Writable, {}, 0, ""},  // as cp and > replace it
        {"flatten",
         "c.png",
         Target::Writable,
         {"--no-clobber"},
         6,
         "c.png: exists already; not replacing it"},
        {"flatten", "d.png", Target::Missing, {"--no-clobber"}, 0, ""},
        {"flatten",
         "e.png",
         Target::ReadOnly,
         {},
         6,
         "e.png: is read-only; not replacing it (--force replaces it)"},
        {"flatten", "f.png", Target::ReadOnly, {"--force"}, 0, ""},
        {"flatten", "g.png", Target::ReadOnly, {"--no-clobber"}, 6, "g.png: exists already"},
        {"flatten", "h.PNG", Target::Missing, {}, 0, ""},
        {"flatten", "i.jpg", Target::Missing, {}, 2, "flatten: the output "},
        {"flatten", "j.jpg", Target::Missing, {"--force"}, 0, ""},
        {"flatten",
         "k.png",
         Target::Missing,
         {"--force", "--no-clobber"},
         2,
         "flatten: --no-clobber and --force contradict each other"},
        {"create", "l.qvl", Target::Writable, {}, 0, ""},
        {"create", "m.qvl", Target::Writable, {"--no-clobber"}, 6, "m.qvl: exists already"},
        {"create", "n.qvl", Target::ReadOnly, {}, 6, "n.qvl: is read-only"},
        {"create", "o.bin", Target::Missing, {}, 2, "create: the output "},
        {"create", "p.bin", Target::Missing, {"--force"}, 0, ""},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / c.name;
        // The content goes in before the permissions change, because a file without its write bit
        // could no longer be opened for writing by an ordinary user.
        if (c.target == Target::Writable || c.target == Target::ReadOnly) writeBytes(out, old);
        if (c.target == Target::ReadOnly) fs::permissions(out, fs::perms::owner_read | fs::perms::group_read);
        // The two commands take their paths in a different order: flatten names the input and then
        // the output, create names the output first and its layers after it. The row's options
        // follow in both cases.
        std::vector<std::string> args =
            std::string(c.verb) == "flatten"
                ? std::vector<std::string>{"flatten", s, out.string()}
                : std::vector<std::string>{"create", out.string(), "--layer", (dir / "layer.png").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(commandText(args));
        const ToolResult r = runTool(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            ASSERT_TRUE(fs::exists(out));
            // Content is compared for flatten alone, since there is no reference document for
            // create; for create the file's existence is what counts.
            if (std::string(c.verb) == "flatten") {
                EXPECT_EQ(readBytes(out), ref);
            }
            if (c.target == Target::ReadOnly) {  // replaced, and still as protected as it was
                EXPECT_EQ(fs::status(out).permissions() & fs::perms::owner_write, fs::perms::none);
            }
        } else {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.errLines(), 1) << r.err;
            // A refusal must not change the path: a name that was free stays free, and an existing
            // file keeps its three bytes.
            if (c.target == Target::Missing) {
                EXPECT_FALSE(fs::exists(out));
            } else {
                EXPECT_EQ(readBytes(out), old);
            }
        }
    }
    // Checked once after the whole table, so a temporary left by a run that succeeded or by one
    // that was refused shows up here. The temporaries of the named way begin with a dot, as in
    // .flat.png.tmp.
    for (const auto& name : filesIn(dir)) EXPECT_NE(name[0], '.') << name;  // no temporary file left
}

// First compares a picture sent through a process substitution with one written to a file, then
// runs a table of names that do or don't suit a folder or a single file.
TEST(QvlOutputs, StreamsTakeAnyNameAndFoldersNoPngName) {
    const fs::path dir = freshDir();
    const std::string s = QVL_SAMPLE_PATH, d = dir.string() + "/";
    ASSERT_EQ(runTool({"flatten", s, d + "ref.png"}).status, 0);
    // A shell's process substitution names a stream /dev/fd/N.
    const std::string cmd =
        "bash -c " + shellQuote(shellQuote(toolUnderTest()) + " flatten " + shellQuote(s) + " >(cat >" +
                                shellQuote(d + "via-fd.png") + "); wait");
    // The command is quoted twice: the inner quoting is for bash, the outer for the sh that
    // std::system starts, which need not know >(...). The closing wait is for cat, which could
    // otherwise still be writing when the two files are compared.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(readBytes(d + "via-fd.png"), readBytes(d + "ref.png"));

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
        // Relative to the test's folder, and looked at when the run succeeds. For an export into a
        // folder it names document.json inside it, which shows that a folder was made and filled.
        const char* made;  // what the run makes, "" for nothing
    } cases[] = {
        {{"export", s, d + "out.png"}, 2, "is a PNG file name; export writes every layer into a folder", ""},
        {{"export", s, d + "layers.v2"}, 2, "layers.v2 is a file name; export writes every layer", ""},
        {{"export", s, d + "layers.v2/"}, 0, "", "layers.v2/document.json"},       // a folder, said so
        {{"export", s, d + "existing.png"}, 0, "", "existing.png/document.json"},  // a folder already
        {{"export", s, "--layer", "Sun", d + "sun.png"}, 0, "", "sun.png"},
        {{"export", s, "--layer", "Sun", d + "sun.tif"}, 2, "export: the output ", ""},
        {{"export", s, "--layer", "Sun", d + "sun.tif", "--force"}, 0, "", "sun.tif"},  // PNG bytes, as asked
        {{"flatten", s, QVL_SAMPLE_PATH, d + "two.v2"}, 2, "several documents go into a folder", ""},
        {{"flatten", s, QVL_SAMPLE_PATH, d + "two"}, 2, "would both make", ""},
    };
    // Must exist before the table runs: its row shows that a folder already there is accepted
    // although its name ends in .png, while out.png, which doesn't exist, is refused.
    fs::create_directory(d + "existing.png");
    for (const Case& c : cases) {
        SCOPED_TRACE(commandText(c.args));
        const ToolResult r = runTool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.errLines(), 1) << r.err;
        } else {
            EXPECT_TRUE(fs::exists(d + c.made)) << c.made;
        }
    }
    EXPECT_FALSE(fs::exists(d + "out.png"));
    // The row with --force has already found that sun.tif exists, but a folder would pass that
    // check too. One exported layer has to be a plain file.
    EXPECT_TRUE(fs::is_regular_file(d + "sun.tif"));
}

// The folder is set up so that the first layer's PNG blocks the run while later outputs are free.
// If files were put in place one by one as they were finished, the free names would appear before
// or despite the error.
TEST(QvlOutputs, AnExportThatCannotReplaceAFileWritesNoneOfThem) {
    const fs::path dir = freshDir();
    ASSERT_EQ(runTool({"export", QVL_SAMPLE_PATH, (dir / "layers").string()}).status, 0);
    const Bytes sky = readBytes(dir / "layers" / "00-Sky.png");
    fs::remove(dir / "layers" / "04-Kite_red.png");
    fs::remove(dir / "layers" / "document.json");
    // A second export would give 00-Sky.png the same bytes again, so comparing that file cannot
    // reveal a rewrite. This single byte differs from any PNG and would be lost if the file were
    // replaced.
    writeBytes(dir / "layers" / "02-Hills.png", {9});
    const ToolResult r = runTool({"export", QVL_SAMPLE_PATH, (dir / "layers").string(), "--no-clobber"});
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.err.find("00-Sky.png: exists already; not replacing it"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "layers" / "04-Kite_red.png"));  // nothing put in place
    EXPECT_FALSE(fs::exists(dir / "layers" / "document.json"));
    EXPECT_EQ(readBytes(dir / "layers" / "02-Hills.png"), Bytes{9});
    EXPECT_EQ(readBytes(dir / "layers" / "00-Sky.png"), sky);
}

// What an output is made to be: the input by one of the names a file has.
enum class Spelling {
    SamePath,  // the output's path is the input's, as given
    HardLink,  // the output's name is a hard link to the input
    Symlink,   // the output's name is a symbolic link to the input
    DotSlash,  // run in the folder: the input as NAME, the output as ./NAME (or the folder as ./)
};

// Combines each row of `outputs` with each way of naming the input, in a new folder per run. A run
// must end with status 6 and one line of error, and leave the input's bytes, its inode and the
// folder's list of names as expected.
TEST(QvlOutputs, NoOutputIsAnInputOfItsRunByAnyName) {
    const fs::path dir = freshDir();
    // Kept outside the folders of the single runs, so that the captured stdout and stderr never
    // count among the names compared there.
    const fs::path capture = dir / "capture";
    fs::create_directory(capture);
    // An export beside its PNGs, for the manifests that create reads.
    ASSERT_EQ(runTool({"export", QVL_SAMPLE_PATH, (dir / "template").string()}).status, 0);

    // The kind of input at risk: a copy of the sample, a manifest with its PNGs beside it, a PNG
    // named on the command line, or a PNG that the command line doesn't name and that create
    // reaches through m.json.
    enum class Victim { Document, Manifest, Png, PngOfManifest };
    // {in}: the input as the command line names it; {out}: the output's
    // name; {dir}: the folder, ending in /. `victim` is the input that the
    // output would destroy, `other` its own name when the output's name is a
    // link to it. An output to standard output is appended to {out}; an
    // input from standard input is read from {in}.
    struct Output {
        const char* what;
        Victim victim;
        const char* outName;
        const char* other;
        std::vector<std::string> args;
        bool toStdout = false;
        bool fromStdin = false;
        // A second document ok.qvl, whose output the victim's name is: the
        // victim's own output is made, and the same path would be a usage
        // error (two documents making one name).
        bool secondDocument = false;
    } outputs[] = {
        {"flatten's PNG", Victim::Document, "v.png", "v.qvl", {"flatten", "{in}", "{out}"}},
        {"flatten's PNG in a folder", Victim::Document, "v.png", "v.qvl", {"flatten", "{in}", "{dir}"}},
        {"flatten's PNG of another document",
         Victim::Document,
         "ok.png",
         "v.qvl",
         {"flatten", "{dir}ok.qvl", "{in}", "{dir}"},
         false,
         false,
         true},
        {"flatten to standard output", Victim::Document, "v.qvl", "w.qvl", {"flatten", "{in}", "-"}, true},
        {"flatten from standard input",
         Victim::Document,
         "v.png",
         "v.qvl",
         {"flatten", "-", "{out}"},
         false,
         true},
        {"export's manifest", Victim::Document, "document.json", "v.qvl", {"export", "{in}", "{dir}"}},
        {"export's layer PNG", Victim::Document, "00-Sky.png", "v.qvl", {"export", "{in}", "{dir}"}},
        {"export's one layer",
         Victim::Document,
         "sun.png",
         "v.qvl",
         {"export", "{in}", "--layer", "Sun", "{out}"}},
        {"export's one layer to standard output",
         Victim::Document,
         "v.qvl",
         "w.qvl",
         {"export", "{in}", "--layer", "Sun", "-"},
         true},
        {"convert's file", Victim::Document, "v.psd", "v.qvl", {"convert", "{in}", "{out}"}},
        {"convert's file in a folder",
         Victim::Document,
         "v.psd",
         "v.qvl",
         {"convert", "{in}", "{dir}", "--format", "psd"}},
        {"convert's file of another document",
         Victim::Document,
         "ok.psd",
         "v.qvl",
         {"convert", "{dir}ok.qvl", "{in}", "{dir}", "--format", "psd"},
         false,
         false,
         true},
        {"show's standard output", Victim::Document, "v.qvl", "w.qvl", {"show", "{in}"}, true},
        {"check's standard output", Victim::Document, "v.qvl", "w.qvl", {"check", "{in}"}, true},
        {"create's document from a manifest",
         Victim::Manifest,
         "out.qvl",
         "m.json",
         {"create", "{out}", "--from", "{in}"}},
        {"create's document from a manifest, forced",
         Victim::Manifest,
         "m.json",
         "n.json",
         {"create", "{out}", "--from", "{in}", "--force"}},
        {"create's document to standard output",
         Victim::Manifest,
         "m.json",
         "n.json",
         {"create", "-", "--from", "{in}"},
         true},
        {"create's document from a PNG",
         Victim::Png,
         "out.qvl",
         "l.png",
         {"create", "{out}", "--layer", "{in}"}},
        {"create's document from a PNG, forced",
         Victim::Png,
         "l.png",
         "k.png",
         {"create", "{out}", "--layer", "{in}", "--force"}},
        {"create's document from a manifest's PNG",
         Victim::PngOfManifest,
         "out.qvl",
         "l.png",
         {"create", "{out}", "--from", "{dir}m.json"}},
    };
    const std::pair<Spelling, const char*> spellings[] = {
        {Spelling::SamePath, "the same path"},
        {Spelling::HardLink, "a hard link"},
        {Spelling::Symlink, "a symbolic link"},
        {Spelling::DotSlash, "./"},
    };
    const Bytes document = readBytes(QVL_SAMPLE_PATH);
    int n = 0;
    for (const Output& o : outputs) {
        for (const auto& [spelling, spellingText] : spellings) {
            if (o.secondDocument && (spelling == Spelling::SamePath || spelling == Spelling::DotSlash))
                continue;
            SCOPED_TRACE(std::string(o.what) + ", by " + spellingText);
            // One folder for each combination. The table's 20 rows by 4 spellings, less 2
            // spellings for each of the 2 rows with a second document, come to 76 folders.
            const fs::path work = dir / ("case" + std::to_string(++n));
            fs::create_directory(work);
            const bool linked = spelling == Spelling::HardLink || spelling == Spelling::Symlink;
            // With a link, the input keeps its own name and the output's name is added beside it:
            // v.qvl with v.png pointing to it. Without one, the input itself is stored under the
            // output's name, so v.png then holds a QVL document.
            const std::string victimName = linked ? o.other : o.outName;
            const fs::path victim = work / victimName;
            switch (o.victim) {
                case Victim::Document:
                    writeBytes(victim, document);
                    break;
                case Victim::Manifest:
                    // The layer PNGs are copied along with the manifest because create needs the
                    // files it lists. Only the manifest is then renamed to the victim's name.
                    for (const auto& e : fs::directory_iterator(dir / "template"))
                        fs::copy_file(e.path(), work / e.path().filename());
                    fs::rename(work / "document.json", victim);
                    break;
                case Victim::Png:
                case Victim::PngOfManifest:
                    qvl::writePng(victim, qvl::PngImage{2, 2, 3, Bytes(12, 7)});
                    break;
            }
            if (o.victim == Victim::PngOfManifest) {
                // The manifest's one layer is the victim, under whatever name this spelling gives
                // it, and the 2x2 canvas fits the 2x2 PNG. The refusal therefore has to come from
                // the files the manifest lists, not just from the arguments.
                const std::string json =
                    R"({"format": "qvl-export", "version": 1, "canvas": {"width": 2, "height": 2}, "depth": 24,
"layers": [{"file": ")" +
                    victimName +
                    R"(", "name": "L", "left": 0, "top": 0, "opacity": 100, "property": "0x0", "mask": false}]})";
                writeBytes(work / "m.json", Bytes(json.begin(), json.end()));
            }
            if (o.secondDocument) writeBytes(work / "ok.qvl", document);
            if (spelling == Spelling::HardLink) fs::create_hard_link(victim, work / o.outName);
            // The link holds the bare name, which is resolved from the folder the link is in. Both
            // kinds of link come after the victim is written: a hard link cannot be made to a
            // missing file.
            if (spelling == Spelling::Symlink) fs::create_symlink(victimName, work / o.outName);

            const bool inFolder = spelling == Spelling::DotSlash;
            const std::string d = inFolder ? "./" : work.string() + "/";
            // For the ./ spelling the input is a bare name and the output has ./ before it, so the
            // two texts differ although they mean one file. The other spellings use absolute
            // paths.
            const std::map<std::string, std::string> names = {
                {"{in}", inFolder ? victimName : victim.string()},
                {"{out}", inFolder ? "./" + std::string(o.outName) : (work / o.outName).string()},
                {"{dir}", d},
            };
            // Replaces each placeholder for as long as it is found, so {dir}ok.qvl becomes the
            // folder's path followed by ok.qvl. A value must not contain its own placeholder, or
            // the loop would not end.
            const auto expand = [&](std::string a) {
                for (const auto& [key, value] : names)
                    for (size_t at; (at = a.find(key)) != std::string::npos;)
                        a.replace(at, key.size(), value);
                return a;
            };
            std::string cmd = "cd " + shellQuote(work.string()) + " && " + shellQuote(toolUnderTest());
            std::vector<std::string> shown;
            for (const std::string& a : o.args)
                if (!(o.fromStdin && a == "{in}")) shown.push_back(expand(a));
            for (const std::string& a : shown) cmd += " " + shellQuote(a);
            // Appending matters here: with a plain > the shell would empty the victim before qvl
            // started, and the test could not tell whether qvl had left it alone.
            cmd += o.toStdout ? " >>" + shellQuote(names.at("{out}"))
                              : " >" + shellQuote((capture / "stdout").string());
            cmd += " <" + shellQuote(o.fromStdin ? names.at("{in}") : std::string("/dev/null"));
            cmd += " 2>" + shellQuote((capture / "stderr").string());
            SCOPED_TRACE(commandText(shown));

            const Bytes before = readBytes(victim);
            // The inode is noted besides the bytes because a file replaced by a new one with equal
            // content would pass a comparison of bytes. It is read after the setup and just before
            // the run.
            const ino_t inode = fs::status(victim).type() == fs::file_type::regular ? [&] {
                struct stat st {};
                ::stat(victim.c_str(), &st);
                return st.st_ino;
            }()
                                                                                     : 0;
            std::vector<std::string> entries = filesIn(work);
            if (o.secondDocument) {  // the victim's own picture: the run goes on past the refused one
                // The victim in these rows is v.qvl, so an output name of ok.png leads to v.png
                // and ok.psd to v.psd. Sorting puts the added name where the listing after the run
                // is expected to have it.
                entries.push_back("v" + fs::path(o.outName).extension().string());
                std::sort(entries.begin(), entries.end());
            }
            const int raw = std::system(cmd.c_str());
            const Bytes errBytes = readBytes(capture / "stderr");
            const std::string err(errBytes.begin(), errBytes.end());
            // The shell passes on qvl's exit status, and a run ended otherwise counts as -1.
            // Status 6 is expected even with a second document, whose refused output must not be
            // hidden by the one that was made.
            EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 6) << err;
            EXPECT_NE(err.find("is the same file as the input"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(readBytes(victim), before);
            struct stat st {};
            ASSERT_EQ(::stat(victim.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, inode);
            EXPECT_EQ(filesIn(work), entries);  // nothing made, nothing left behind
        }
    }
}

// Runs qvl through sh with `prelude` before it, its standard output on
// `stdoutFd` and its standard error on a pipe: stderr stays readable when
// the prelude limits the size of files.
ToolResult runWithStdout(const std::vector<std::string>& args, int stdoutFd, const std::string& prelude) {
    // With exec, qvl takes the shell's place, so the status collected below is its own. Signals
    // ignored with trap '' and limits set by ulimit stay in force across exec, which is how the
    // prelude reaches qvl.
    std::string script = prelude + " exec " + shellQuote(toolUnderTest());
    for (const std::string& a : args) script += " " + shellQuote(a);
    script += " </dev/null";
    int err[2];
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in order: stdout and stderr are put in place first, then it
    // drops the reading end of the pipe, which belongs to the parent.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = 0;
    ToolResult r;
    const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (spawned == 0) {
        char buffer[4096];
        // Reading ends when no writing end is open any more, which is why the parent closes its
        // own copy first. The pipe is emptied before waiting, because a child blocked on a full
        // pipe would never exit.
        for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) r.err.append(buffer, size_t(n));
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(err[0]);
    return r;
}

// Runs each command that can print to standard output against each broken kind of output. The
// exact message is compared, so a second report, for instance while closing the stream, would fail
// the test.
TEST(QvlOutputs, AFailedWriteToStandardOutputIsReportedOnce) {
    const fs::path dir = freshDir();
    const std::string s = QVL_SAMPLE_PATH, d = dir.string() + "/";
    ASSERT_EQ(runTool({"export", s, d + "layers"}).status, 0);
    writeBytes(d + "read-only", {});
    const std::vector<std::vector<std::string>> commands = {
        {"flatten", s, "-"},
        {"export", s, "--layer", "Sun", "-"},
        {"create", "-", "--from", d + "layers/document.json"},
        {"show", s},
        {"show", s, "--json"},
        {"check", s},
    };
    // Each way standard output fails: a descriptor open for reading only, a
    // pipe nobody reads with SIGPIPE ignored (as under many daemons and
    // Python's subprocess), a file past the size limit (a full disk as the
    // process sees it).
    enum class Sink { ReadOnly, ClosedPipe, SizeLimit };
    // The texts are the system's own for EBADF, EPIPE and EFBIG, in that order.
    const std::pair<Sink, const char*> sinks[] = {
        {Sink::ReadOnly, "Bad file descriptor"},
        {Sink::ClosedPipe, "Broken pipe"},
        {Sink::SizeLimit, "File too large"},
    };
    for (const auto& command : commands) {
        for (const auto& [sink, says] : sinks) {
            SCOPED_TRACE(commandText(command) + ": " + says);
            int fd = -1;
            std::string prelude;
            if (sink == Sink::ReadOnly) {
                // The file's permissions would allow writing; it is the descriptor that doesn't,
                // so opening works and each write fails.
                fd = ::open((d + "read-only").c_str(), O_RDONLY);
            } else if (sink == Sink::ClosedPipe) {
                int p[2];
                ASSERT_EQ(::pipe(p), 0);
                ::close(p[0]);
                fd = p[1];
                // The reading end is already closed. Without ignoring SIGPIPE the first write
                // would kill qvl before it could report anything.
                prelude = "trap '' PIPE;";
            } else {
                fd = ::open((d + "limited").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                // With a limit of 0 the first byte written to the file is already too many. The
                // system also sends SIGXFSZ, which would end the process if it weren't ignored;
                // ignored, it leaves a failed write that qvl can report.
                prelude = "trap '' XFSZ; ulimit -f 0;";
            }
            ASSERT_GE(fd, 0);
            const ToolResult r = runWithStdout(command, fd, prelude);
            ::close(fd);
            EXPECT_EQ(r.status, 6) << r.err;
            EXPECT_EQ(r.err, std::string("qvl: standard output: cannot write: ") + says + "\n");
        }
    }
}

// A document whose flattening with --compression best on one thread takes
// a second or so: a gradient with a little noise, which deflate works at.
Bytes slowToFlatten(int32_t side) {
    qvl::DocumentPlan plan;
    plan.canvasWidth = plan.canvasHeight = static_cast<uint32_t>(side);
    qvl::LayerPlan layer;
    layer.width = layer.height = side;
    layer.name = "gradient";
    layer.pixels.resize(size_t(side) * size_t(side) * 3);
    // A fixed start gives the same document in every run. The unsigned arithmetic below wraps
    // around at 32 bits, which is well defined.
    uint32_t noise = 12345;
    for (size_t i = 0; i < layer.pixels.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        // Here x counts bytes within a row and y counts rows. With a side of 3000 a row has 9000
        // bytes, so i = 9003 gives x = 3 and y = 1; the value is 3 / 3 + 1 plus noise of 0 to 3,
        // that is 2 to 5. Larger sums wrap at 256.
        const size_t x = i % (size_t(side) * 3), y = i / (size_t(side) * 3);
        layer.pixels[i] = static_cast<uint8_t>(x / 3 + y + ((noise >> 16) & 3));
    }
    plan.layers.push_back(std::move(layer));
    return qvl::encodeDocument(plan);
}

// The descriptor of `pid` open on a file in `folder`, with at least `bytes`
// written; -1 while there is none.
int openOutputOf(pid_t pid, const fs::path& folder, uintmax_t bytes) {
    std::error_code ec;
    // The error code keeps a process that has already gone from throwing: the listing is then
    // empty and the result is -1.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(e.path(), ec);
        // The link gives the file's resolved path, so `folder` must be free of symbolic links. A
        // file without a name still shows a path in the folder where it was opened, so this finds
        // both kinds of temporary.
        if (ec || target.parent_path() != folder) continue;
        struct stat st {};
        // Following the /proc entry reaches the open file itself, even when it has no name in the
        // folder, so its size can be watched while it grows.
        if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && uintmax_t(st.st_size) >= bytes)
            return std::stoi(e.path().filename().string());
    }
    return -1;
}

// Starts a slow flatten, waits until its output file has grown, kills it and looks at what is left
// in the folder. This is done with unnamed and named temporaries, for a new output and for one
// that replaces a file.
TEST(QvlOutputs, SigkillMidWayLeavesNoTemporaryWhereTheSystemCanAvoidIt) {
    const fs::path dir = freshDir();
    // Resolved here because openOutputOf compares it with the paths /proc reports. The outputs get
    // a folder of their own so that the input doesn't appear in its listing.
    const fs::path out = fs::canonical(dir) / "out";
    fs::create_directory(out);
#ifdef O_TMPFILE
    // Support depends on the file system as well as on the headers, so it is tried on the very
    // folder the outputs go to.
    const int probe = ::open(out.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe < 0) GTEST_SKIP() << "no O_TMPFILE on this file system";
    ::close(probe);
#else
    GTEST_SKIP() << "no O_TMPFILE here";
#endif
    const fs::path input = dir / "slow.qvl";
    writeBytes(input, slowToFlatten(3000));
    struct Case {
        const char* what;
        bool named;     // QVL_NAMED_TEMPORARIES=1: the way of systems without O_TMPFILE
        bool existing;  // the output replaces a file
    } cases[] = {
        {"a new file", false, false},
        {"a file replaced", false, true},
        {"a new file, named temporary", true, false},
        {"a file replaced, named temporary", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share this folder, and a named case leaves its temporary behind, which would
        // upset the next comparison.
        for (const std::string& name : filesIn(out)) fs::remove(out / name);
        const fs::path target = out / "flat.png";
        if (c.existing) writeBytes(target, {1, 2, 3});
        const std::vector<std::string> before = filesIn(out);

        // One thread keeps the run slow enough to be caught. These settings stand before the
        // inherited ones, so that a lookup taking the first match finds them even if the caller
        // has set the same variables.
        std::vector<std::string> env = {"QVL_THREADS=1"};
        if (c.named) env.push_back("QVL_NAMED_TEMPORARIES=1");
        for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
        std::vector<char*> envp;
        // The pointers lead into the strings of `env`, so that vector must be complete before this
        // loop and must outlive the spawn.
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string tool = toolUnderTest(), verb = "flatten", in = input.string(), to = target.string(),
                          option = "--compression", level = "best";
        char* argv[] = {const_cast<char*>(tool.c_str()),
                        const_cast<char*>(verb.c_str()),
                        const_cast<char*>(in.c_str()),
                        const_cast<char*>(to.c_str()),
                        const_cast<char*>(option.c_str()),
                        const_cast<char*>(level.c_str()),
                        nullptr};
        pid_t pid = 0;
        // Started without a shell, so that `pid` is qvl itself: its descriptors are the ones
        // watched and it is the process that gets the signal.
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
        // Killed once a good part of the picture is written.
        bool seen = false;
        int status = 0;
        // At most 20000 rounds with a pause of 500 microseconds, so at least 10 seconds before
        // giving up. A run that ends early is noticed by waitpid and stops the loop at once.
        for (int polls = 0; polls < 20000 && !seen; ++polls) {
            seen = openOutputOf(pid, out, 256 * 1024) >= 0;
            if (!seen) {
                if (::waitpid(pid, &status, WNOHANG) == pid) break;
                ::usleep(500);
            }
        }
        if (seen) {
            ::kill(pid, SIGKILL);
            // Waiting comes before looking at the folder: once the process is collected, its
            // descriptors are closed and the system has dropped an unnamed file.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        ASSERT_TRUE(seen) << "the run ended before it was seen writing, status " << status;
        // Shows that the signal ended the run. Had qvl finished between being seen and being
        // killed, the folder would say nothing about an interrupted write.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::vector<std::string> left = filesIn(out);
        if (c.named) {
            // Nothing can take a name back after SIGKILL: the named way
            // leaves its temporary, which is why it is only the fallback.
            ASSERT_EQ(left.size(), before.size() + 1);
            const auto temp = std::find_if(left.begin(), left.end(), [](const std::string& n) {
                return n.rfind(".flat.png.tmp", 0) == 0;
            });
            EXPECT_NE(temp, left.end());
        } else {
            EXPECT_EQ(left, before);
        }
        // The file to be replaced must still hold its old bytes in both ways of writing, which
        // means the new picture may take its name only once it is complete.
        if (c.existing) {
            EXPECT_EQ(readBytes(target), (Bytes{1, 2, 3}));
        }
    }
}

// Covers repeats with a space or an equals sign, through an alias or a short name, of a flag
// without a value, and on both sides of the command's name. One row is legitimate: --name once for
// each of two layers.
TEST(QvlOutputs, ASingleValueOptionGivenTwiceIsRefusedByName) {
    const fs::path dir = freshDir();
    const std::string s = QVL_SAMPLE_PATH, d = dir.string() + "/";
    qvl::writePng(d + "a.png", qvl::PngImage{2, 2, 3, Bytes(12, 7)});
    struct Case {
        std::vector<std::string> args;
        const char* says;  // "" when it is no repetition
    } cases[] = {
        {{"flatten", s, d + "o.png", "--size", "9x9", "--size", "8x8"},
         "flatten: --size is given twice ('9x9' and '8x8'); give it once"},
        {{"flatten", s, d + "o.png", "--background", "red", "--background=blue"},
         "flatten: --background is given twice"},
        {{"flatten", s, d + "o.png", "--layers", "1", "--layer", "2"}, "flatten: --layers is given twice"},
        {{"export", s, "--layer", "1", "--layer", "2", d + "o.png"},
         "export: --layer is given twice ('1' and '2')"},
        {{"show", s, "--json", "--json"}, "show: --json is given twice; give it once"},
        {{"show", s, "--format", "a", "--json"}, "show: --json and --format are two ways to print; give one"},
        {{"create", d + "o.qvl", "--canvas", "4x4", "--canvas", "5x5", "--layer", d + "a.png"},
         "create: --canvas is given twice"},
        {{"create", d + "o.qvl", "--layer", d + "a.png", "--at", "1,1", "--at", "2,2"},
         "create: --at is given twice for layer 0"},
        {{"create", d + "o.qvl", "--layer", d + "a.png", "--name", "x", "--layer", d + "a.png", "--name",
          "y"},
         ""},
        {{"--max-memory", "1G", "show", s, "--max-memory", "2G"},
         "--max-memory is given twice ('1G' and '2G')"},
        {{"--verbose", "show", s, "-v"}, "--verbose is given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(commandText(c.args));
        const ToolResult r = runTool(c.args);
        if (std::string(c.says).empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            // The message has to begin with this text, which fixes the name reported: flatten's
            // --layer counts as --layers and -v as --verbose, whichever spelling came second.
            EXPECT_EQ(r.err.rfind(std::string("qvl: ") + c.says, 0), 0u) << r.err;
        }
    }
}

}  // namespace
