// Output files that never destroy anything: a regular file is written as a
// temporary file beside it (on Linux one with no name) and put in place by
// commit(), so a failure or a signal never leaves a half-written file or
// replaces a good one; what is not a regular file is written in place and
// never replaced.
//
// What a path names decides how it is written:
//   "-"                         standard output, in place; flushed at commit,
//                               never closed, so the process can go on
//                               writing to it
//   missing, or a regular file  a temporary file in the same folder, put in
//                               place as NAME at commit. Where it replaces a
//                               file, its data is flushed to disk (fsync)
//                               before the rename and the folder after it, so
//                               that a crash leaves the old file or the new
//                               one, never an empty one; a new file is not
//                               synced, since a crash loses nothing that was
//                               there (setSyncEveryOutput syncs it too). A
//                               replaced file keeps its permission bits (and,
//                               when allowed, its owner). On Linux it is an
//                               unnamed file (O_TMPFILE) until commit, so that
//                               not even SIGKILL or a crash leaves it behind:
//                               linked as NAME when the name is free, else as
//                               `.NAME.tmpNNN` and renamed onto NAME at once.
//                               Elsewhere, on a file system without O_TMPFILE,
//                               or with QVL_NAMED_TEMPORARIES=1 in the
//                               environment, it is `.NAME.tmpNNN` throughout.
//   a device, FIFO, terminal    opened for writing in place: never unlinked,
//                               truncated or renamed over; commit flushes
//                               and closes. A socket cannot be opened and is
//                               refused.
//   a symbolic link             followed to its final target, which is then
//                               one of the above: the temporary file is made
//                               beside the target and renamed onto it, and
//                               the link stays a link. A dangling link's
//                               target is created, as a shell redirection
//                               does: the user asked to write there. A loop
//                               is refused.
//   a directory                 refused
//
// Every failure to create or write an output is a qvl::Error of kind
// ErrorKind::Output whose message names the path as given ("out.png: cannot
// create: No such file or directory"; "standard output: ..." for "-").
//
// The constructor opens the output, or proves it creatable by creating the
// temporary file, so a program that constructs its OutputFile before reading
// its input fails before reading anything. A temporary file is registered
// with the signal cleanup (host/output/Cleanup.h) while it exists.
//
// An output is never one of the inputs of its run, by any name: the same
// path, another spelling of it ("./in.qvl"), a hard link or a symbolic link
// to it, standard input or output redirected to it. Every output is given
// every input of the run (OutputOptions::inputs: documents, manifests, the
// PNGs a document is made of), whatever kind of input each is, and the
// constructor refuses it before anything is written or replaced. Inputs
// known only later, or an output not yet made, are checked with
// refuseSameFile. What counts is a file that holds data, a regular file or
// a block device; a terminal, FIFO or character device that is read and
// written at once is two streams, not one file overwritten.
//
// On Windows the same rules hold in its terms: what a path names is told
// by the handle the system gives for it, so a device (NUL, CON, COM1, a
// named pipe) is written in place and never replaced, whatever its name; a
// file on a disk is replaced with ReplaceFileW (which keeps its attributes
// and security) or, for a new name, put there with MoveFileExW, both
// written through; the temporary file is `.NAME.tmpNNN` throughout (no
// unnamed files there), and a seekable output's spool is deleted by the
// system when closed. The same-file check compares volume and file index
// (GetFileInformationByHandleEx), of "-" too. Folders have nothing to sync.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "host/output/Cleanup.h"

namespace qvl {

struct OutputOptions {
    // file() is seekable (fseeko works) whatever the target: when the target
    // is written in place, everything goes into an anonymous temporary file
    // in $TMPDIR (else /tmp) first and is copied to the target at commit.
    // For writers that fill in a header last. Nothing reaches such a target
    // unless commit() is called.
    bool seekable = false;
    // Refuse a target that exists, at construction and again at commit (the
    // file is put in place with link(), which fails when the name has been
    // taken meanwhile). Streams do not count as existing, since writing to
    // them overwrites nothing: "-", character devices, FIFOs. Regular files
    // and block devices do; a symbolic link counts as what it leads to.
    bool noClobber = false;
    // The inputs of the run that makes this output ("-" is standard input):
    // the constructor refuses the output, as refuseSameFile does, when it is
    // any of them. Read by the constructor only.
    std::span<const std::filesystem::path> inputs = {};
};

class OutputFile {
  public:
    using Options = OutputOptions;

    // Throws qvl::Error (ErrorKind::Output) naming `path` when it cannot be
    // written or is one of options.inputs; nothing is left behind then.
    // Opening a FIFO waits for its reader, as a shell does.
    explicit OutputFile(const std::filesystem::path& path, Options options = {});
    // An output not committed: its temporary file is removed and the target
    // left as it was. What was written in place already cannot be taken
    // back; a seekable output written in place has sent nothing.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    OutputFile(OutputFile&& other) noexcept;

    // Where the bytes go until close(); nullptr after it.
    std::FILE* file() { return file_; }
    const std::filesystem::path& path() const { return path_; }
    // Written straight to what the path names (standard output, a device, a
    // FIFO), with no temporary file and no rename.
    bool inPlace() const { return how_ != How::Replace; }
    // The output is a terminal, for a caller that will not send binary data
    // to one.
    bool isTerminal() const;
    // True when `input` (after symbolic links; "-" is standard input) is the
    // file this output writes or would replace: the same device and inode,
    // of a regular file or block device. An input that cannot be looked at
    // is not this output.
    bool writesTo(const std::filesystem::path& input) const;

    void write(std::span<const uint8_t> bytes);
    // Ends the writing: flushes (and for a temporary file, closes it for
    // writing, synced to disk when it will replace a file), not yet in place.
    // Lets a caller complete several outputs and put them in place only when
    // all are complete.
    void close();
    // close() if still open, then puts the output in place: the rename and
    // the folder's sync, or the copy of a seekable output to its target.
    void commit();

  private:
    enum class How {
        Replace,  // a temporary file renamed onto target_
        Direct,   // written in place through file_
        Spooled,  // written into spool_, copied in place at commit
    };
    void open();               // the constructor's work but the check of the inputs
    void discard();            // what the destructor undoes, for a constructor that fails
    void openInPlace(int fd);  // a target that is not a regular file, open for writing
    void putInPlace();
    void syncTemporary();  // the temporary file's data, before it replaces a file
    void syncFolder();
    bool copySpoolToTarget();
    void closeTarget();

    std::filesystem::path path_;    // as given, for messages
    std::filesystem::path target_;  // the name replaced: path_ with symbolic links followed
    std::filesystem::path temp_;
    Options options_;
    How how_ = How::Replace;
    std::FILE* file_ = nullptr;           // open for writing, until close()
    std::FILE* spool_ = nullptr;          // Spooled: the anonymous temporary file
    std::FILE* closedUnnamed_ = nullptr;  // Replace, unnamed: closed for writing, open until linked
    int targetFd_ = -1;                   // Spooled: the target opened in place; -1 for standard output
    bool toStdout_ = false;
    bool unnamed_ = false;  // Replace: an O_TMPFILE file, no temp_ until it is put in place
    bool terminal_ = false;
    bool blockDevice_ = false;
    uint64_t device_ = 0;  // Direct and Spooled, but for standard output: the target's identity
    uint64_t inode_ = 0;
    bool synced_ = false;  // Replace: the temporary file's data is on disk
    bool committed_ = false;
    RemoveOnSignal cleanup_;  // the temporary file, while it exists
};

// Refuses an output that is one of the inputs before anything is read or
// written: throws qvl::Error (ErrorKind::Output, "out.png: is the same file
// as the input in.qvl; refusing to write over it") when out.writesTo(input).
// The OutputFile has changed nothing yet (a temporary file beside the
// target, or a target opened in place without truncating). The forms taking
// the output's path check an output not made yet (before a manifest is
// read that names more inputs, say) by the same rule: "-" is standard
// output, a symbolic link counts as what it leads to, a missing file is no
// input.
void refuseSameFile(const std::filesystem::path& input, const OutputFile& out);
void refuseSameFile(std::span<const std::filesystem::path> inputs, const OutputFile& out);
void refuseSameFile(std::span<const std::filesystem::path> inputs, const std::filesystem::path& output);

// Whether outputs that replace nothing are synced to disk too (qvl --sync):
// a new file with its folder after it is put in place, and standard output
// or a target written in place when it can be synced (a pipe or a terminal
// cannot). Off by default: only what replaces a file (and a block device)
// is synced, since only there can a crash lose what was there before.
// Process-wide; set before outputs are made.
void setSyncEveryOutput(bool always);
bool syncEveryOutput();

// True once an OutputFile of "-" has failed to create or write standard
// output: its qvl::Error said so, and a program's last check of stdout (a
// flush before exit) has nothing to add.
bool standardOutputHasFailed();

// The folder an output goes into, made by this run when it does not exist
// (one level, as mkdir does) and then registered with the signal cleanup.
// A folder this run made is removed again, when empty, by the destructor
// unless keep() was called, and by a stopping signal.
class OutputFolder {
  public:
    // Throws qvl::Error (ErrorKind::Output): "out: exists and is not a
    // directory", "out: cannot create directory: No such file or directory".
    explicit OutputFolder(const std::filesystem::path& path);
    ~OutputFolder();
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    bool made() const { return made_; }
    // The run succeeded: the folder stays, and a signal no longer removes it.
    void keep();

  private:
    std::filesystem::path path_;
    bool made_ = false;
    bool kept_ = false;
    RemoveOnSignal cleanup_;
};

// An anonymous temporary file in $TMPDIR (else /tmp), open for reading and
// writing: nothing names it, so neither a failure nor a signal leaves it
// behind. For writers that keep what they made until the file is complete.
// Throws qvl::Error (ErrorKind::Output) naming `given`, the output it is for.
std::FILE* openAnonymousFile(const std::filesystem::path& given);

// Writes bytes to `path` through an OutputFile and commits it.
void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         OutputOptions options = {});

}  // namespace qvl
