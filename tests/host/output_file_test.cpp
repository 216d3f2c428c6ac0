// OutputFile, OutputFolder and the signal cleanup, on real files, FIFOs,
// sockets, links and devices of their own in a temporary folder: what is
// replaced and what is written in place, what is refused before anything
// changes, the syncs around the rename, and what a stopping signal leaves.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/base/Error.h"
#include "host/output/Cleanup.h"
#include "host/output/OutputFile.h"

namespace {

namespace fs = std::filesystem;
using qvl::ErrorKind;
using qvl::OutputFile;

// Every fsync of this program comes here: the executable's own definition is
// the one the library's call binds to. The hook sees each descriptor before
// the real call.
std::function<void(int)> gOnFsync;

}  // namespace

extern "C" int fsync(int fd) {
    if (gOnFsync) gOnFsync(fd);
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

namespace {

// The suite runs twice: as outputs are made here (on Linux, unnamed files
// until commit) and with QVL_NAMED_TEMPORARIES=1, the named temporary file
// of systems and file systems without O_TMPFILE.
bool namedTemporaries() {
    const char* v = std::getenv("QVL_NAMED_TEMPORARIES");
    return v != nullptr && *v != 0 && std::string(v) != "0";
}

fs::path freshDir() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const fs::path dir =
        fs::path(testing::TempDir()) / "qvl_output_tests" / (name + (namedTemporaries() ? ".named" : ""));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Every name in `dir`, hidden ones too, sorted; "" for the folder missing.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names a regular file's output has in its folder while it is written.
size_t temporariesWhileWriting() { return namedTemporaries() ? 1 : 0; }

std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const std::string& name : entries(dir))
        if (name.find(".tmp") != std::string::npos) found.push_back(name);
    return found;
}

// The folder of the file open on `f`, as the kernel names it (an unnamed
// file shows as "FOLDER/#INODE (deleted)").
fs::path folderOf(std::FILE* f) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(::fileno(f)), ec).parent_path();
}

struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// What f throws: its kind and message; kind Failure and "" when nothing.
struct Thrown {
    ErrorKind kind = ErrorKind::Failure;
    std::string message;
};
Thrown thrownBy(const std::function<void()>& f) {
    try {
        f();
    } catch (const qvl::Error& e) {
        return {e.kind(), e.what()};
    }
    return {};
}

// Everything a descriptor gives until end of file, for a non-blocking FIFO
// reader whose writer has closed.
std::string drain(int fd) {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    return got;
}

// --- Regular files: a temporary file renamed into place ----------------------

TEST(OutputFileRegular, ReplacesByRenameAfterSyncingTheDataThenSyncsTheFolder) {
    const fs::path dir = freshDir();
    const fs::path target = dir / "out.bin";
    writeText(target, "old");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_hard_link(target, dir / "old-name");

    struct Sync {
        struct stat st;
        std::string targetHeld;  // what the target's name gave at that moment
    };
    std::vector<Sync> syncs;
    gOnFsync = [&](int fd) {
        Sync s{};
        ::fstat(fd, &s.st);
        s.targetHeld = readText(target);
        syncs.push_back(s);
    };
    {
        OutputFile first(target);
        EXPECT_FALSE(first.inPlace());
        const std::vector<std::string> temps = temporaries(dir);
        EXPECT_EQ(temps.size(), temporariesWhileWriting());
        if (!temps.empty()) {
            EXPECT_EQ(temps[0].rfind(".out.bin.tmp", 0), 0u) << temps[0];
        }
        first.write(bytesOf("new "));
        OutputFile out(std::move(first));  // the moved-from object owns nothing any more
        out.write(bytesOf("contents"));
        out.close();
        EXPECT_EQ(readText(target), "old");  // closed, still under the temporary name
        out.commit();
    }
    gOnFsync = nullptr;

    EXPECT_EQ(readText(target), "new contents");
    EXPECT_EQ(readText(dir / "old-name"), "old");  // a new file under the name, not the old one rewritten
    EXPECT_EQ(statOf(target).st_mode & 07777, 0640u);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"old-name", "out.bin"}));
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_TRUE(S_ISREG(syncs[0].st.st_mode));
    EXPECT_EQ(syncs[0].st.st_ino, statOf(target).st_ino);  // the new file's data ...
    EXPECT_EQ(syncs[0].targetHeld, "old");                 // ... before the rename
    EXPECT_TRUE(S_ISDIR(syncs[1].st.st_mode));
    EXPECT_EQ(syncs[1].st.st_ino, statOf(dir).st_ino);  // its folder ...
    EXPECT_EQ(syncs[1].targetHeld, "new contents");     // ... after it
}

// Only what replaces a file is synced (its data before the rename, its
// folder after): a new name loses nothing in a crash, so it costs no sync
// unless every output is to be synced. A name taken between close() and
// commit() is a replacement too, synced before it is renamed over.
TEST(OutputFileRegular, SyncsWhatReplacesAFileAndANewFileOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool existing;   // the target is there when the output is made
        bool takenLate;  // made after close(), before commit()
        bool always;     // setSyncEveryOutput
        bool noClobber;
        size_t fileSyncs, folderSyncs;
    };
    const Case cases[] = {
        {"a new file", false, false, false, false, 0, 0},
        {"a new file, no-clobber", false, false, false, true, 0, 0},
        {"a replaced file", true, false, false, false, 1, 1},
        {"a name taken after close", false, true, false, false, 1, 1},
        {"a new file, every output synced", false, false, true, false, 1, 1},
        {"a new file, no-clobber, every output synced", false, false, true, true, 1, 1},
        {"a replaced file, every output synced", true, false, true, false, 1, 1},
    };
    const fs::path dir = freshDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / "out.bin";
        fs::remove(target);
        if (c.existing) writeText(target, "old");
        size_t fileSyncs = 0, folderSyncs = 0;
        bool dataBeforeName = true;  // every file sync came while the name held something else
        gOnFsync = [&](int fd) {
            struct stat st {};
            ::fstat(fd, &st);
            if (S_ISDIR(st.st_mode)) {
                ++folderSyncs;
            } else {
                ++fileSyncs;
                if (readText(target) == "new") dataBeforeName = false;
            }
        };
        qvl::setSyncEveryOutput(c.always);
        {
            OutputFile out(target, {.noClobber = c.noClobber});
            out.write(bytesOf("new"));
            out.close();
            if (c.takenLate) writeText(target, "late");
            out.commit();
        }
        qvl::setSyncEveryOutput(false);
        gOnFsync = nullptr;
        EXPECT_EQ(readText(target), "new");
        EXPECT_EQ(fileSyncs, c.fileSyncs);
        EXPECT_EQ(folderSyncs, c.folderSyncs);
        EXPECT_TRUE(dataBeforeName);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"out.bin"});
    }
}

// Asked to sync everything, what cannot be synced (a pipe) is written as
// before, not refused.
TEST(OutputFileInPlace, EveryOutputSyncedStillWritesAFifo) {
    const fs::path dir = freshDir();
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    qvl::setSyncEveryOutput(true);
    for (bool seekable : {false, true}) {
        SCOPED_TRACE(seekable ? "seekable" : "streamed");
        const Thrown t = thrownBy([&] {
            OutputFile out(fifo, {.seekable = seekable});
            out.write(bytesOf("body"));
            out.commit();
        });
        EXPECT_EQ(t.message, "");
        EXPECT_EQ(drain(reader), "body");
    }
    qvl::setSyncEveryOutput(false);
    ::close(reader);
}

TEST(OutputFileRegular, AnOutputNotCommittedLeavesTheTargetAsItWas) {
    const fs::path dir = freshDir();
    writeText(dir / "out.bin", "old");
    for (bool closed : {false, true}) {
        OutputFile out(dir / "out.bin");
        out.write(bytesOf("half"));
        if (closed) out.close();
        EXPECT_EQ(temporaries(dir).size(), temporariesWhileWriting());
    }
    { OutputFile fresh(dir / "new.bin"); }
    EXPECT_EQ(readText(dir / "out.bin"), "old");
    EXPECT_EQ(entries(dir), std::vector<std::string>{"out.bin"});
}

TEST(OutputFileRegular, AFailedCommitLeavesTheOldTargetIntact) {
    const fs::path dir = freshDir();

    // The data cannot be written: a file size limit in a child process.
    writeText(dir / "big.bin", "old");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{16384, 16384};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const Thrown t = thrownBy([&] {
            OutputFile out(dir / "big.bin");
            out.write(std::vector<uint8_t>(1 << 20, 7));
            out.commit();
        });
        const bool ok =
            t.kind == ErrorKind::Output &&
            t.message.rfind((dir / "big.bin").string() + ": cannot write: File too large", 0) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(readText(dir / "big.bin"), "old");

    // The name cannot be replaced: it has become a folder with a file in it.
    const Thrown t = thrownBy([&] {
        OutputFile out(dir / "out");
        out.write(bytesOf("new"));
        fs::create_directory(dir / "out");
        writeText(dir / "out" / "inside", "kept");
        out.commit();
    });
    EXPECT_EQ(t.kind, ErrorKind::Output);
    EXPECT_EQ(t.message, (dir / "out").string() + ": cannot replace: it is no longer a regular file");
    EXPECT_EQ(readText(dir / "out" / "inside"), "kept");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"big.bin", "out"}));
}

// --- What is not a regular file: written in place --------------------------

TEST(OutputFileInPlace, AFifoIsWrittenInPlaceAndStaysAFifo) {
    for (bool seekable : {false, true}) {
        SCOPED_TRACE(seekable ? "seekable" : "streamed");
        const fs::path dir = freshDir();
        const fs::path fifo = dir / "pipe";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const ino_t inode = statOf(fifo).st_ino;
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        std::string beforeCommit;
        {
            OutputFile out(fifo, {.seekable = seekable});
            EXPECT_TRUE(out.inPlace());
            out.write(bytesOf("....body"));
            if (seekable) {
                // A writer that fills in its header last.
                ASSERT_EQ(::fseeko(out.file(), 0, SEEK_SET), 0);
                out.write(bytesOf("HEAD"));
            } else {
                EXPECT_NE(::fseeko(out.file(), 0, SEEK_SET), 0);  // why the option exists
            }
            std::fflush(out.file());
            char c;
            beforeCommit = ::read(reader, &c, 1) == 1 ? "data" : "none";
            out.commit();
        }
        const std::string got = drain(reader);
        ::close(reader);
        if (seekable) {
            EXPECT_EQ(beforeCommit, "none");  // nothing is sent before commit
            EXPECT_EQ(got, "HEADbody");
        } else {
            EXPECT_EQ(beforeCommit, "data");
            EXPECT_EQ(got, "...body");  // the byte read above was the first '.'
        }
        EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));
        EXPECT_EQ(statOf(fifo).st_ino, inode);
        EXPECT_EQ(entries(dir), std::vector<std::string>{"pipe"});
    }
}

TEST(OutputFileInPlace, ACharacterDeviceIsWrittenInPlaceAndStaysOne) {
    const fs::path dir = freshDir();
    const fs::path node = dir / "null";
    // A node of our own for the system's null device, which takes every
    // write; a container or a nodev mount may not allow it.
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    const int probe = ::open(node.c_str(), O_WRONLY);
    if (probe < 0) GTEST_SKIP() << "cannot open a device node here: " << std::strerror(errno);
    ::close(probe);
    const struct stat before = statOf(node);
    for (bool seekable : {false, true}) {
        OutputFile out(node, {.seekable = seekable});
        EXPECT_TRUE(out.inPlace());
        EXPECT_FALSE(out.isTerminal());
        out.write(std::vector<uint8_t>(200000, 1));
        out.commit();
    }
    const struct stat after = statOf(node);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"null"});
}

// Standard output redirected to a pipe for the span of one call.
std::string capturedStdout(const std::function<void()>& f, Thrown& thrown) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    int ends[2];
    if (saved < 0 || ::pipe(ends) != 0) return "(no pipe)";
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    thrown = thrownBy(f);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<size_t>(n));
    ::close(ends[0]);
    return got;
}

TEST(OutputFileInPlace, DashIsStandardOutputWhichStaysOpenAfterCommit) {
    for (bool seekable : {false, true}) {
        SCOPED_TRACE(seekable ? "seekable" : "streamed");
        bool inPlace = false;
        Thrown thrown;
        const std::string got = capturedStdout(
            [&] {
                OutputFile out("-", {.seekable = seekable});
                inPlace = out.inPlace();
                out.write(bytesOf("....body"));
                if (seekable) {
                    if (::fseeko(out.file(), 0, SEEK_SET) != 0) throw qvl::Error("fseeko failed");
                    out.write(bytesOf("HEAD"));
                }
                out.commit();
                std::fputs(" and after", stdout);  // standard output still works
            },
            thrown);
        EXPECT_EQ(thrown.message, "");
        EXPECT_TRUE(inPlace);
        EXPECT_EQ(got, seekable ? "HEADbody and after" : "....body and after");
    }
}

// --- Symbolic links: the final target is replaced, the link stays ----------

TEST(OutputFileLinks, TheFinalTargetIsReplacedAndTheLinkKept) {
    const fs::path dir = freshDir();
    fs::create_directories(dir / "links");
    fs::create_directories(dir / "real");
    writeText(dir / "real" / "pic.png", "old");
    fs::create_symlink("../real/pic.png", dir / "links" / "one");
    fs::create_symlink("two", dir / "links" / "chain");
    fs::create_symlink(dir / "real" / "pic.png", dir / "links" / "two");  // absolute
    fs::create_symlink("../real/new.png", dir / "links" / "dangling");
    struct Case {
        const char* link;
        const char* target;  // in real/
        const char* old;     // "" for a target the write creates
    } cases[] = {
        {"one", "pic.png", "old"},
        {"chain", "pic.png", "new from one"},
        {"dangling", "new.png", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const fs::path link = dir / "links" / c.link;
        const fs::path linkText = fs::read_symlink(link);
        {
            OutputFile out(link);
            EXPECT_FALSE(out.inPlace());
            // Beside the target, not the link, named or not.
            EXPECT_EQ(temporaries(dir / "real").size(), temporariesWhileWriting());
            EXPECT_EQ(folderOf(out.file()), fs::canonical(dir / "real"));
            EXPECT_EQ(temporaries(dir / "links").size(), 0u);
            out.write(bytesOf(std::string("new from ") + c.link));
            EXPECT_EQ(readText(dir / "real" / c.target), c.old);
            out.commit();
        }
        EXPECT_EQ(readText(dir / "real" / c.target), std::string("new from ") + c.link);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), linkText);
    }
    EXPECT_EQ(entries(dir / "real"), (std::vector<std::string>{"new.png", "pic.png"}));
    EXPECT_EQ(entries(dir / "links"), (std::vector<std::string>{"chain", "dangling", "one", "two"}));
}

// --- Refused at construction, before anything changes ----------------------

TEST(OutputFileRefuses, WhatCannotBeWrittenBeforeChangingAnything) {
    const fs::path dir = freshDir();
    const std::string d = dir.string() + "/";
    fs::create_directory(dir / "adir");
    fs::create_symlink("adir", dir / "to-dir");
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    writeText(dir / "kept.png", "kept");
    fs::create_symlink("kept.png", dir / "to-kept");
    writeText(dir / "plain", "plain");

    // A socket cannot be opened for writing.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sockPath = d + "sock";
    ASSERT_LT(sockPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const std::vector<std::string> before = entries(dir);
    struct Case {
        std::string path;
        qvl::OutputOptions options;
        std::string says;
    } cases[] = {
        {d + "adir", {}, d + "adir: cannot write: it is a directory"},
        {d + "to-dir", {}, d + "to-dir: cannot write: it is a directory"},
        {d + "no/such/o.png", {}, d + "no/such/o.png: cannot create: No such file or directory"},
        {d + "plain/o.png", {}, d + "plain/o.png: cannot create: Not a directory"},
        {d + "loop-a", {}, d + "loop-a: cannot write: Too many levels of symbolic links"},
        {d + "sock", {}, d + "sock: cannot open for writing: No such device or address"},
        {d + "kept.png", {.noClobber = true}, d + "kept.png: exists already; not replacing it"},
        {d + "to-kept", {.noClobber = true}, d + "to-kept: exists already; not replacing it"},
    };
    for (const Case& c : cases) {
        const Thrown t = thrownBy([&] { OutputFile out(c.path, c.options); });
        EXPECT_EQ(t.kind, ErrorKind::Output) << c.path;
        EXPECT_EQ(t.message, c.says);
    }
    EXPECT_EQ(entries(dir), before);
    EXPECT_EQ(readText(dir / "kept.png"), "kept");
    EXPECT_TRUE(S_ISSOCK(statOf(dir / "sock").st_mode));
    ::close(sock);
}

TEST(OutputFileRefuses, NoClobberWritesOnlyWhatReplacesNothing) {
    const fs::path dir = freshDir();
    qvl::writeFileAtomically(dir / "new.png", bytesOf("new"), {.noClobber = true});
    EXPECT_EQ(readText(dir / "new.png"), "new");

    // A stream is not clobbered by writing to it.
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    qvl::writeFileAtomically(fifo, bytesOf("streamed"), {.noClobber = true});
    EXPECT_EQ(drain(reader), "streamed");
    ::close(reader);

    // The name taken between the constructor and commit.
    const Thrown t = thrownBy([&] {
        OutputFile out(dir / "late.png", {.noClobber = true});
        out.write(bytesOf("ours"));
        writeText(dir / "late.png", "theirs");
        out.commit();
    });
    EXPECT_EQ(t.kind, ErrorKind::Output);
    EXPECT_EQ(t.message, (dir / "late.png").string() + ": exists already; not replacing it");
    EXPECT_EQ(readText(dir / "late.png"), "theirs");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"late.png", "new.png", "pipe"}));
}

// --- The output is one of the inputs ---------------------------------------

// Runs f with descriptor `fd` (0 or 1) opened on `path` for the span of the call.
void withDescriptorOn(int fd, const fs::path& path, int flags, const std::function<void()>& f) {
    std::fflush(stdout);
    const int saved = ::dup(fd);
    const int opened = ::open(path.c_str(), flags);
    ASSERT_GE(opened, 0);
    ::dup2(opened, fd);
    ::close(opened);
    f();
    ::dup2(saved, fd);
    ::close(saved);
}

TEST(OutputFileSameFile, IsRefusedBeforeTheInputIsTouched) {
    const fs::path dir = freshDir();
    const fs::path input = dir / "in.qvl";
    writeText(input, "the document");
    writeText(dir / "other.qvl", "another");
    fs::create_symlink("in.qvl", dir / "link.qvl");
    fs::create_hard_link(input, dir / "hard.qvl");
    const ino_t inode = statOf(input).st_ino;
    const std::vector<std::string> before = entries(dir);

    struct Case {
        fs::path input, output;
        bool refused;
    } cases[] = {
        {input, input, true},
        {input, dir / "link.qvl", true},
        {dir / "link.qvl", input, true},
        {input, dir / "hard.qvl", true},
        {input, dir / "other.qvl", false},
        {input, dir / "missing.qvl", false},
        {dir / "missing.qvl", input, false},  // an input that is not there is the reader's to report
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.string() + " -> " + c.output.string());
        OutputFile out(c.output);
        const Thrown t = thrownBy([&] { qvl::refuseSameFile(c.input, out); });
        if (c.refused) {
            EXPECT_EQ(t.kind, ErrorKind::Output);
            EXPECT_EQ(t.message, c.output.string() + ": is the same file as the input " + c.input.string() +
                                     "; refusing to write over it");
        } else {
            EXPECT_EQ(t.message, "");
        }
    }
    // Among several inputs; by the constructor, given the run's inputs, and
    // by the output's path before it is made: the same rule, nothing left.
    const std::vector<fs::path> inputs = {dir / "other.qvl", dir / "hard.qvl"};
    EXPECT_NE(thrownBy([&] { qvl::refuseSameFile(inputs, OutputFile(input)); }).message, "");
    for (const bool seekable : {false, true}) {
        const Thrown made =
            thrownBy([&] { OutputFile out(dir / "link.qvl", {.seekable = seekable, .inputs = inputs}); });
        EXPECT_EQ(made.kind, ErrorKind::Output);
        EXPECT_EQ(made.message, (dir / "link.qvl").string() + ": is the same file as the input " +
                                    (dir / "hard.qvl").string() + "; refusing to write over it");
        EXPECT_EQ(entries(dir), before);
    }
    EXPECT_EQ(thrownBy([&] { qvl::refuseSameFile(inputs, dir / "link.qvl"); }).message,
              (dir / "link.qvl").string() + ": is the same file as the input " + (dir / "hard.qvl").string() +
                  "; refusing to write over it");
    EXPECT_EQ(thrownBy([&] { qvl::refuseSameFile(inputs, dir / "missing.qvl"); }).message, "");

    // Standard input is the output file; standard output is the input file.
    Thrown fromStdin, toStdout, toOtherStdout;
    withDescriptorOn(STDIN_FILENO, input, O_RDONLY, [&] {
        fromStdin = thrownBy([&] { qvl::refuseSameFile("-", OutputFile(dir / "hard.qvl")); });
    });
    withDescriptorOn(STDOUT_FILENO, input, O_WRONLY | O_APPEND, [&] {
        toStdout = thrownBy([&] { qvl::refuseSameFile(dir / "link.qvl", OutputFile("-")); });
    });
    withDescriptorOn(STDOUT_FILENO, dir / "other.qvl", O_WRONLY | O_APPEND,
                     [&] { toOtherStdout = thrownBy([&] { qvl::refuseSameFile(input, OutputFile("-")); }); });
    EXPECT_EQ(fromStdin.message,
              (dir / "hard.qvl").string() +
                  ": is the same file as the input standard input; refusing to write over it");
    EXPECT_EQ(toStdout.message, "standard output: is the same file as the input " +
                                    (dir / "link.qvl").string() + "; refusing to write over it");
    EXPECT_EQ(toOtherStdout.message, "");

    EXPECT_EQ(readText(input), "the document");
    EXPECT_EQ(statOf(input).st_ino, inode);
    EXPECT_EQ(entries(dir), before);
}

// --- Folders made by the run ------------------------------------------------

TEST(OutputFolder, IsMadeWhenMissingAndRemovedAgainUnlessKept) {
    const fs::path dir = freshDir();
    fs::create_directory(dir / "there");
    writeText(dir / "file", "x");
    {
        qvl::OutputFolder made(dir / "made");
        EXPECT_TRUE(made.made());
        EXPECT_TRUE(fs::is_directory(dir / "made"));
        qvl::OutputFolder kept(dir / "kept");
        kept.keep();
        qvl::OutputFolder existing(dir / "there");
        EXPECT_FALSE(existing.made());
        qvl::OutputFolder full(dir / "full");  // not empty when it goes: stays
        writeText(dir / "full" / "a.png", "a");
    }
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"file", "full", "kept", "there"}));

    struct Case {
        fs::path path;
        std::string says;
    } cases[] = {
        {dir / "file", (dir / "file").string() + ": exists and is not a directory"},
        {dir / "no" / "such",
         (dir / "no" / "such").string() + ": cannot create directory: No such file or directory"},
    };
    for (const Case& c : cases) {
        const Thrown t = thrownBy([&] { qvl::OutputFolder f(c.path); });
        EXPECT_EQ(t.kind, ErrorKind::Output);
        EXPECT_EQ(t.message, c.says);
    }
}

// --- Stopping signals -------------------------------------------------------

// In a child: makes a folder and two outputs, one inside it, writes to them,
// says so on `ready`, and waits for a signal.
[[noreturn]] void writeThenWait(const fs::path& dir, int ready) {
    try {
        qvl::OutputFolder folder(dir / "layers");
        OutputFile inside(dir / "layers" / "00.png");
        OutputFile beside(dir / "flat.png");
        inside.write(bytesOf("layer"));
        beside.write(bytesOf("flat"));
        std::fflush(inside.file());
        if (::write(ready, "r", 1) != 1) ::_exit(3);
        for (;;) ::pause();
    } catch (...) {
        ::_exit(2);
    }
}

struct Child {
    pid_t pid = -1;
    int fromChild = -1;  // what the child writes on its end
};

Child forkChild(const std::function<void(int)>& body) {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        body(ends[1]);
        ::_exit(4);
    }
    ::close(ends[1]);
    return {pid, ends[0]};
}

char readOne(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : 0;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(CleanupOnSignal, RemovesTemporaryFilesAndMadeFoldersThenDiesByTheSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const fs::path dir = freshDir();
        const Child child = forkChild([&](int ready) {
            qvl::installCleanupHandlers();
            writeThenWait(dir, ready);
        });
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(readOne(child.fromChild), 'r');
        // There was something to remove (a folder, and named temporaries).
        EXPECT_EQ(temporaries(dir).size(), temporariesWhileWriting());
        EXPECT_EQ(temporaries(dir / "layers").size(), temporariesWhileWriting());
        EXPECT_TRUE(fs::is_directory(dir / "layers"));
        ::kill(child.pid, sig);
        const int status = waitFor(child.pid);
        ::close(child.fromChild);
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
}

TEST(CleanupOnSignal, LeavesASignalTheProgramHadDecidedOn) {
    // SIGINT ignored, as under nohup: it changes nothing, SIGTERM still cleans up.
    {
        const fs::path dir = freshDir();
        const Child child = forkChild([&](int ready) {
            ::signal(SIGINT, SIG_IGN);
            qvl::installCleanupHandlers();
            writeThenWait(dir, ready);
        });
        ASSERT_EQ(readOne(child.fromChild), 'r');
        ::kill(child.pid, SIGINT);
        ::kill(child.pid, SIGTERM);
        const int status = waitFor(child.pid);
        ::close(child.fromChild);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        EXPECT_EQ(entries(dir), std::vector<std::string>{});
    }
    // SIGINT handled by the program itself: its handler runs, the files stay.
    {
        const fs::path dir = freshDir();
        static int gReady = -1;
        const Child child = forkChild([&](int ready) {
            gReady = ready;
            ::signal(SIGINT, [](int) {
                if (::write(gReady, "h", 1) != 1) ::_exit(5);
            });
            qvl::installCleanupHandlers();
            writeThenWait(dir, ready);
        });
        ASSERT_EQ(readOne(child.fromChild), 'r');
        ::kill(child.pid, SIGINT);
        EXPECT_EQ(readOne(child.fromChild), 'h');
        EXPECT_EQ(temporaries(dir).size(), temporariesWhileWriting());
        EXPECT_TRUE(fs::is_directory(dir / "layers"));
        ::kill(child.pid, SIGKILL);
        waitFor(child.pid);
        ::close(child.fromChild);
    }
}

// Whether this file system gives unnamed files (O_TMPFILE).
bool unnamedFilesIn(const fs::path& dir) {
#ifdef O_TMPFILE
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
#else
    (void)dir;
    return false;
#endif
}

TEST(CleanupOnSignal, SigkillLeavesNoTemporaryWhereFilesCanBeUnnamed) {
    // No handler runs for SIGKILL: only a file that has no name until it is
    // put in place leaves nothing. A child makes new outputs as fast as it
    // can, committing every other one; killed at any moment, what is in the
    // folder is committed outputs only.
    const fs::path dir = freshDir();
    if (namedTemporaries()) GTEST_SKIP() << "named temporaries are what SIGKILL leaves behind";
    if (!unnamedFilesIn(dir)) GTEST_SKIP() << "no O_TMPFILE on this file system";
    std::mt19937 random(20270103);
    for (int round = 0; round < 30; ++round) {
        const fs::path folder = dir / std::to_string(round);
        fs::create_directory(folder);
        const Child child = forkChild([&](int ready) {
            if (::write(ready, "r", 1) != 1) ::_exit(3);
            try {
                for (unsigned i = 0;; ++i) {
                    OutputFile out(folder / ("x" + std::to_string(i) + ".png"), {.noClobber = i % 4 == 0});
                    out.write(std::vector<uint8_t>(4096, 7));
                    if (i % 2 == 1) out.commit();
                }
            } catch (...) {
                ::_exit(2);
            }
        });
        ASSERT_EQ(readOne(child.fromChild), 'r');
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 5000)(random));
        ::kill(child.pid, SIGKILL);
        const int status = waitFor(child.pid);
        ::close(child.fromChild);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
        EXPECT_EQ(temporaries(folder), std::vector<std::string>{}) << "round " << round;
        for (const std::string& name : entries(folder)) {
            EXPECT_EQ(name[0], 'x') << name;
            EXPECT_EQ(fs::file_size(folder / name), 4096u) << name;  // only whole outputs got a name
        }
    }
}

TEST(CleanupOnSignal, NothingIsLeftWhateverMomentTheSignalArrives) {
    // A child makes and removes outputs and folders as fast as it can; a
    // signal at any moment, also in the middle of registering or dropping,
    // must leave nothing behind.
    std::mt19937 random(20240601);
    for (int round = 0; round < 30; ++round) {
        const fs::path dir = freshDir();
        const Child child = forkChild([&](int ready) {
            qvl::installCleanupHandlers();
            if (::write(ready, "r", 1) != 1) ::_exit(3);
            try {
                for (unsigned i = 0;; ++i) {
                    qvl::OutputFolder folder(dir / ("d" + std::to_string(i % 3)));
                    OutputFile out(folder.path() / "x.png");
                    out.write(bytesOf("x"));
                    if (i % 2 == 1) continue;
                    // A committed output is the caller's to register.
                    qvl::RemoveOnSignal done(folder.path() / "x.png", qvl::CleanupKind::File);
                    out.commit();
                    fs::remove(folder.path() / "x.png");
                }
            } catch (...) {
                ::_exit(2);
            }
        });
        ASSERT_EQ(readOne(child.fromChild), 'r');
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child.pid, round % 2 == 0 ? SIGINT : SIGTERM);
        const int status = waitFor(child.pid);
        ::close(child.fromChild);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ", status " << status;
        EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "round " << round;
    }
}

}  // namespace
