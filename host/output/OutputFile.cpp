#include "host/output/OutputFile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/base/Error.h"
#include "host/base/Os.h"

namespace qvl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExists = "exists already; not replacing it";

std::string outputName(const fs::path& path) { return path == "-" ? "standard output" : path.string(); }
std::string inputName(const fs::path& path) { return path == "-" ? "standard input" : path.string(); }

std::atomic<bool> standardOutputFailed{false};
std::atomic<bool> syncEvery{false};

[[noreturn]] void outputFail(const fs::path& path, const std::string& message) {
    if (path == "-") standardOutputFailed = true;
    fail(outputName(path), message, ErrorKind::Output);
}

[[noreturn]] void outputFail(const fs::path& path, const std::string& doing, int err) {
    outputFail(path, doing + ": " + std::strerror(err != 0 ? err : EIO));
}

// `.NAME.tmpNNN` beside the target: hidden, and recognisable as ours when a
// crash leaves one behind.
fs::path temporaryName(const fs::path& dir, const std::string& stem) {
    std::random_device random;
    return dir / (stem + ".tmp" + std::to_string(random() % 1000000000u));
}

// Names tried before giving up when each one turns out to be taken.
constexpr int kTemporaryNameTries = 100;

#if !defined(_WIN32)

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0
#endif

// Links followed from one name to the next before the path counts as a
// loop; the system's own limit for a path is 40.
constexpr int kMaxLinks = 40;

int openRetrying(const char* name, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// What a path finally names: symbolic links followed one by one, so that a
// dangling link still gives the name it points at.
struct Resolved {
    fs::path path;
    bool exists = false;
    struct stat st {};
};

Resolved resolve(const fs::path& given) {
    Resolved r;
    r.path = given;
    for (int links = 0;; ++links) {
        if (::lstat(r.path.c_str(), &r.st) != 0) {
            // A link the kernel follows where its text leads nowhere: a
            // /dev/fd/N or /proc/self/fd/N of a pipe ("pipe:[1234]"), as a
            // shell's process substitution names one. What it reaches is
            // written as what it is.
            if (links > 0 && errno == ENOENT && ::stat(given.c_str(), &r.st) == 0 && !S_ISREG(r.st.st_mode)) {
                r.path = given;
                r.exists = true;
                return r;
            }
            // Missing (or a folder on the way missing): creating it says why not.
            if (errno == ENOENT || errno == ENOTDIR) return r;
            outputFail(given, "cannot write", errno);
        }
        if (!S_ISLNK(r.st.st_mode)) {
            r.exists = true;
            return r;
        }
        if (links == kMaxLinks) outputFail(given, "cannot write", ELOOP);
        std::error_code ec;
        const fs::path next = fs::read_symlink(r.path, ec);
        if (ec) outputFail(given, "cannot write: " + ec.message());
        r.path = next.is_absolute() ? next : r.path.parent_path() / next;
    }
}

// Creates a new file `dir/STEM.tmpNNN` for reading and writing. Its name is
// registered with the signal cleanup before the file exists.
int createTemporary(const fs::path& dir, const std::string& stem, mode_t mode, const fs::path& given,
                    const std::string& doing, fs::path& name, RemoveOnSignal& cleanup) {
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        name = temporaryName(dir, stem);
        cleanup = RemoveOnSignal(name, CleanupKind::File);
        const int fd = openRetrying(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        const int err = errno;
        cleanup.drop();
        if (err != EEXIST) outputFail(given, doing, err);
    }
    outputFail(given, doing + ": every temporary name tried is taken");
}

// Whether outputs must take the named temporary file from the start, as on
// a system or file system without unnamed files: QVL_NAMED_TEMPORARIES set
// to anything but "" or "0".
bool namedTemporariesForced() {
    const char* v = std::getenv("QVL_NAMED_TEMPORARIES");
    return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

std::string procFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file in `dir` (O_TMPFILE), which gets a name only when it is
// linked into place: a crash or SIGKILL before that leaves nothing. -1 when
// this cannot be had: no O_TMPFILE here (EISDIR from a kernel without it),
// on this file system (EOPNOTSUPP) or at all (EINVAL), or no /proc to name
// the file through later; the named way then says what else is wrong.
int openUnnamed(const fs::path& dir, mode_t mode) {
#ifdef O_TMPFILE
    if (namedTemporariesForced()) return -1;
    const fs::path where = dir.empty() ? fs::path(".") : dir;
    const int fd = openRetrying(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (::access(procFdPath(fd).c_str(), F_OK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
#else
    (void)dir;
    (void)mode;
    return -1;
#endif
}

// Gives the unnamed file open on `fd` the name `name`; fails (errno EEXIST)
// when the name is taken. Through /proc/self/fd, which any process may
// link from; AT_EMPTY_PATH, which needs a privilege, where /proc is gone.
bool linkUnnamed(int fd, const fs::path& name) {
    if (::linkat(AT_FDCWD, procFdPath(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
#ifdef AT_EMPTY_PATH
    if (errno == ENOENT) return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
#endif
    return false;
}

// An anonymous file in $TMPDIR (else /tmp): no name for anyone to see or for
// a signal to leave behind.
std::FILE* openSpool(const fs::path& given) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    const std::string doing = "cannot create a temporary file in " + dir.string();
    int fd = -1;
#ifdef O_TMPFILE
    fd = openRetrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    if (fd < 0) {
        // No O_TMPFILE here or on that file system: a named file, unlinked at once.
        fs::path name;
        RemoveOnSignal cleanup;
        fd = createTemporary(dir, "qvl-spool", 0600, given, doing, name, cleanup);
        ::unlink(name.c_str());
    }
    std::FILE* f = ::fdopen(fd, "w+b");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        outputFail(given, doing, err);
    }
    return f;
}

// A replacement keeps what the replaced file had: its owner where this
// process may give it (as root, or a group it belongs to), and its
// permission bits.
void keepOwnerAndMode(int fd, const struct stat& old) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Not this process's to give: the new file is its own.
    }
    ::fchmod(fd, old.st_mode & 07777);
}

bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int syncToDisk(std::FILE* f) { return ::fsync(::fileno(f)); }

// A sync asked for (--sync) of what is written in place: a pipe, a terminal
// or a character device has nothing to sync and says so (EINVAL, ENOTSUP);
// only a real failure to write counts.
bool syncedInPlace(int fd) {
    if (::fsync(fd) == 0) return true;
    return errno == EINVAL || errno == EROFS || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// Whether putting an output in place at `target` replaces a file now.
bool replacesAFile(const fs::path& target) {
    struct stat st {};
    return ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

#else  // _WIN32

[[noreturn]] void outputFailWindows(const fs::path& path, const std::string& doing, DWORD err) {
    outputFail(path, doing + ": " + windowsErrorText(err));
}

// A C stream over a handle of the system's; the handle is closed with it.
std::FILE* streamOver(HANDLE h, int flags, const char* mode) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (f == nullptr) _close(fd);
    return f;
}

// An anonymous file in the system's temporary folder: opened to be deleted
// when its last handle is closed, so that nothing is left behind even when
// the process is killed.
std::FILE* openSpool(const fs::path& given) {
    const fs::path dir = temporaryFolder();
    const std::string doing = "cannot create a temporary file in " + dir.string();
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const fs::path name = temporaryName(dir, "qvl-spool");
        const HANDLE h =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
            outputFailWindows(given, doing, err);
        }
        std::FILE* f = streamOver(h, _O_RDWR, "w+b");
        if (f == nullptr) outputFail(given, doing, errno);
        return f;
    }
    outputFail(given, doing + ": every temporary name tried is taken");
}

int syncToDisk(std::FILE* f) { return _commit(_fileno(f)); }

bool replacesAFile(const fs::path& target) { return pathKind(target) == PathKind::Regular; }

using Identity = WindowsFileId;
bool identityOf(HANDLE h, Identity& id) { return windowsFileId(h, id); }

// The identity of what a path names ("-": the standard stream `standard`).
bool identityOfPath(const fs::path& path, DWORD standard, Identity& id) {
    if (path == "-") return identityOf(GetStdHandle(standard), id);
    const HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = identityOf(h, id);
    CloseHandle(h);
    return known;
}

bool sameIdentity(const Identity& a, const Identity& b) { return a == b; }

#endif

}  // namespace

#if !defined(_WIN32)

namespace {

// A file whose data an output would replace or change: what the same-file
// rule guards. Terminals, FIFOs and character devices are streams.
bool holdsData(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// What an input names ("-": standard input), when it holds data.
bool statInput(const fs::path& input, struct stat& st) {
    return (input == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(input.c_str(), &st)) == 0 && holdsData(st);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool outputIsInput(const fs::path& output, const fs::path& input) {
    struct stat in {
    }, out{};
    if (!statInput(input, in)) return false;
    if ((output == "-" ? ::fstat(STDOUT_FILENO, &out) : ::stat(output.c_str(), &out)) != 0) return false;
    return sameFile(in, out);
}

}  // namespace

void OutputFile::open() {
    const fs::path& path = path_;
    if (path == "-") {
        toStdout_ = true;
        terminal_ = ::isatty(STDOUT_FILENO) == 1;
        if (options_.seekable) {
            how_ = How::Spooled;
            spool_ = file_ = openSpool(path_);
        } else {
            how_ = How::Direct;
            file_ = stdout;
        }
        return;
    }
    Resolved r = resolve(path);
    target_ = r.path;
    if (r.exists && S_ISDIR(r.st.st_mode)) outputFail(path, "cannot write: it is a directory");
    if (r.exists && !S_ISREG(r.st.st_mode)) {
        if (options_.noClobber && S_ISBLK(r.st.st_mode)) outputFail(path, kExists);
        // No O_CREAT and no O_TRUNC: what is there is written to, never made
        // or emptied.
        const int fd = openRetrying(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) outputFail(path, "cannot open for writing", errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            openInPlace(fd);
            return;
        }
        // It became a regular file between the look and the open: it is
        // replaced like one.
        ::close(fd);
        r.st = st;
    }
    if (r.exists && options_.noClobber) outputFail(path, kExists);
    const fs::path dir = target_.parent_path();
    int fd = openUnnamed(dir, 0666);
    unnamed_ = fd >= 0;
    if (!unnamed_)
        fd = createTemporary(dir, "." + target_.filename().string(), 0666, path, "cannot create", temp_,
                             cleanup_);
    if (r.exists) keepOwnerAndMode(fd, r.st);
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
        const int err = errno;
        ::close(fd);
        if (!unnamed_) ::unlink(temp_.c_str());
        outputFail(path, "cannot create", err);
    }
}

void OutputFile::openInPlace(int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    blockDevice_ = S_ISBLK(st.st_mode);
    terminal_ = ::isatty(fd) == 1;
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
    if (options_.seekable) {
        how_ = How::Spooled;
        try {
            spool_ = file_ = openSpool(path_);
        } catch (...) {
            ::close(fd);
            throw;
        }
        targetFd_ = fd;
        return;
    }
    how_ = How::Direct;
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int err = errno;
        ::close(fd);
        outputFail(path_, "cannot open for writing", err);
    }
}

bool OutputFile::writesTo(const fs::path& input) const {
    struct stat in {};
    if (!statInput(input, in)) return false;
    struct stat out {};
    if (toStdout_) {
        if (::fstat(STDOUT_FILENO, &out) != 0) return false;
    } else if (how_ == How::Replace) {
        if (::stat(target_.c_str(), &out) != 0) return false;
    } else {
        return blockDevice_ && static_cast<uint64_t>(in.st_dev) == device_ &&
               static_cast<uint64_t>(in.st_ino) == inode_;
    }
    return sameFile(in, out);
}

// The rename, or for noClobber a link that fails when the name has been
// taken since the constructor looked. Over an existing file, the new data
// is synced before (close() has done it when the file was there already)
// and the folder after, so that a crash leaves the old file or the new one
// under the name, never an empty one; a new name is synced only when every
// output is. An unnamed file is linked straight under the target's name when
// that is free (for noClobber, only then), else under a temporary name
// renamed over the target at once.
void OutputFile::putInPlace() {
    struct stat now {};
    const bool taken = ::lstat(target_.c_str(), &now) == 0;
    if (taken) {
        if (options_.noClobber) outputFail(path_, kExists);
        if (!S_ISREG(now.st_mode)) outputFail(path_, "cannot replace: it is no longer a regular file");
    }
    const bool always = syncEveryOutput();
    if (closedUnnamed_ != nullptr) {
        const int fd = ::fileno(closedUnnamed_);
        if (!taken || options_.noClobber) {
            if (linkUnnamed(fd, target_)) {
                std::fclose(std::exchange(closedUnnamed_, nullptr));
                committed_ = true;
                if (always) syncFolder();
                return;
            }
            if (errno == EEXIST && options_.noClobber) outputFail(path_, kExists);
            if (errno != EEXIST) outputFail(path_, "cannot put in place", errno);
            // Taken since the look: replaced, as an existing name is.
        }
        syncTemporary();
        const fs::path dir = target_.parent_path();
        for (int attempt = 0; attempt < kTemporaryNameTries && temp_.empty(); ++attempt) {
            temp_ = temporaryName(dir, "." + target_.filename().string());
            cleanup_ = RemoveOnSignal(temp_, CleanupKind::File);
            if (linkUnnamed(fd, temp_)) break;
            const int err = errno;
            cleanup_.drop();
            temp_.clear();
            if (err != EEXIST) outputFail(path_, "cannot put in place", err);
        }
        if (temp_.empty()) outputFail(path_, "cannot put in place: every temporary name tried is taken");
    }
    // What replaces a file is on disk before it does.
    const bool replaces = taken || closedUnnamed_ != nullptr || replacesAFile(target_);
    if (replaces || always) syncTemporary();
    bool linked = false;
    if (options_.noClobber) {
        if (::link(temp_.c_str(), target_.c_str()) == 0) {
            linked = true;
        } else if (errno == EEXIST) {
            outputFail(path_, kExists);
        } else if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP && errno != ENOSYS) {
            outputFail(path_, "cannot put in place", errno);
        }
        // A file system without hard links: the look above was the last one.
    }
    if (closedUnnamed_ != nullptr) std::fclose(std::exchange(closedUnnamed_, nullptr));
    if (linked) {
        ::unlink(temp_.c_str());
    } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        outputFail(path_, "cannot replace", errno);
    }
    committed_ = true;
    cleanup_.drop();
    if (replaces || always) syncFolder();
}

void OutputFile::syncTemporary() {
    if (synced_) return;
    int err = 0;
    if (closedUnnamed_ != nullptr) {
        if (::fsync(::fileno(closedUnnamed_)) != 0) err = errno;
    } else {
        // Closed by close(): its data is reached through its name again.
        const int fd = openRetrying(temp_.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) err = errno;
        if (fd >= 0) ::close(fd);
    }
    if (err != 0) outputFail(path_, "cannot write", err);
    synced_ = true;
}

void OutputFile::syncFolder() {
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    const int dirFd = openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;  // a folder this process may not read: nothing to sync through
    const int synced = ::fsync(dirFd);
    const int err = errno;
    ::close(dirFd);
    // EINVAL: a file system that has nothing to sync for a folder.
    if (synced != 0 && err != EINVAL && err != EROFS) outputFail(path_, "cannot sync its folder", err);
}

bool OutputFile::copySpoolToTarget() {
    const int from = ::fileno(spool_);
    if (::lseek(from, 0, SEEK_SET) != 0) return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        const size_t size = static_cast<size_t>(n);
        if (toStdout_ ? std::fwrite(buffer, 1, size, stdout) != size : !writeAll(targetFd_, buffer, size))
            return false;
    }
}

void OutputFile::closeTarget() {
    if (toStdout_) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) outputFail(path_, "cannot write", errno);
        if (syncEveryOutput() && !syncedInPlace(STDOUT_FILENO)) outputFail(path_, "cannot write", errno);
        return;
    }
    const int fd = std::exchange(targetFd_, -1);
    const bool synced = blockDevice_ ? ::fsync(fd) == 0 : !syncEveryOutput() || syncedInPlace(fd);
    const int err = errno;
    if (::close(fd) != 0 || !synced) outputFail(path_, "cannot write", synced ? errno : err);
}

#else  // _WIN32

namespace {

bool outputIsInput(const fs::path& output, const fs::path& input) {
    Identity in, out;
    return identityOfPath(input, STD_INPUT_HANDLE, in) && identityOfPath(output, STD_OUTPUT_HANDLE, out) &&
           sameIdentity(in, out);
}

// What a path finally names, through a symbolic link (a reparse point):
// the name that is replaced, so that the link stays a link.
fs::path finalName(const fs::path& path, HANDLE h) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return path;
    std::wstring name(32768, L'\0');
    const DWORD n =
        GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= name.size()) return path;
    name.resize(n);
    return fs::path(name);
}

}  // namespace

// On Windows, what a path names is told by the handle the system gives for
// it: a file on a disk is replaced through a temporary file beside it; a
// device (NUL, CON, COM1, a named pipe) is written in place, never made,
// emptied or replaced; a folder is refused. The temporary file is created
// so that a signal's cleanup can delete it while it is open.
void OutputFile::open() {
    const fs::path& path = path_;
    if (path == "-") {
        toStdout_ = true;
        _setmode(_fileno(stdout), _O_BINARY);
        terminal_ = qvl::isTerminal(stdout);
        if (options_.seekable) {
            how_ = How::Spooled;
            spool_ = file_ = openSpool(path_);
        } else {
            how_ = How::Direct;
            file_ = stdout;
        }
        return;
    }
    target_ = path;
    bool exists = false;
    const HANDLE probe = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(probe);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool folder = type == FILE_TYPE_DISK && GetFileInformationByHandle(probe, &info) &&
                            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (type == FILE_TYPE_DISK) target_ = finalName(path, probe);
        CloseHandle(probe);
        if (folder) outputFail(path, "cannot write: it is a directory");
        if (type != FILE_TYPE_DISK) {
            // No CREATE and no TRUNCATE: what is there is written to.
            const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) outputFailWindows(path, "cannot open for writing", GetLastError());
            DWORD mode = 0;
            terminal_ = GetConsoleMode(h, &mode) != 0;
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
            if (fd < 0) {
                CloseHandle(h);
                outputFail(path, "cannot open for writing", errno);
            }
            if (options_.seekable) {
                how_ = How::Spooled;
                try {
                    spool_ = file_ = openSpool(path_);
                } catch (...) {
                    _close(fd);
                    throw;
                }
                targetFd_ = fd;
                return;
            }
            how_ = How::Direct;
            file_ = _fdopen(fd, "wb");
            if (file_ == nullptr) {
                const int err = errno;
                _close(fd);
                outputFail(path, "cannot open for writing", err);
            }
            return;
        }
        exists = true;
    }
    if (exists && options_.noClobber) outputFail(path, kExists);
    const fs::path dir = target_.parent_path();
    for (int attempt = 0; attempt < kTemporaryNameTries && file_ == nullptr; ++attempt) {
        temp_ = temporaryName(dir, "." + target_.filename().string());
        cleanup_ = RemoveOnSignal(temp_, CleanupKind::File);
        // Shared for deletion: the cleanup of a stopping signal deletes it
        // while this handle is open.
        const HANDLE h =
            CreateFileW(temp_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD err = GetLastError();
            cleanup_.drop();
            temp_.clear();
            if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
            outputFailWindows(path, "cannot create", err);
        }
        file_ = streamOver(h, _O_RDWR, "w+b");
        if (file_ == nullptr) {
            const int err = errno;
            DeleteFileW(temp_.c_str());
            cleanup_.drop();
            temp_.clear();
            outputFail(path, "cannot create", err);
        }
    }
    if (file_ == nullptr) outputFail(path, "cannot create: every temporary name tried is taken");
}

bool OutputFile::writesTo(const fs::path& input) const {
    Identity in, out;
    if (!identityOfPath(input, STD_INPUT_HANDLE, in)) return false;
    if (toStdout_) return identityOf(GetStdHandle(STD_OUTPUT_HANDLE), out) && sameIdentity(in, out);
    if (how_ != How::Replace) return false;  // a device: a stream, not a file overwritten
    return identityOfPath(target_, STD_OUTPUT_HANDLE, out) && sameIdentity(in, out);
}

// A file that is there is replaced with ReplaceFileW, which keeps what the
// replaced file had (its attributes, its security, its creation time), as
// the POSIX side keeps the owner and the permission bits; a new name is
// taken with MoveFileExW, which for noClobber fails when the name has been
// taken since the constructor looked. Both write through to the disk.
void OutputFile::putInPlace() {
    const PathKind now = pathKind(target_);
    if (now != PathKind::Missing) {
        if (options_.noClobber) outputFail(path_, kExists);
        if (now != PathKind::Regular) outputFail(path_, "cannot replace: it is no longer a regular file");
    }
    // Full names with the system's separator: ReplaceFileW of wine, at
    // least, fails on a relative name or one written with '/'.
    std::error_code ec;
    const fs::path from = fs::absolute(temp_, ec).make_preferred(),
                   to = fs::absolute(target_, ec).make_preferred();
    bool placed = false;
    if (now == PathKind::Regular) {
        // A read-only file is replaced as a rename replaces it on POSIX
        // systems (whether to is the caller's rule: qvl's --force): the
        // attribute is lifted for the replacement, which then has it again,
        // as it has the replaced file's other attributes.
        const DWORD attributes = GetFileAttributesW(to.c_str());
        const bool readOnly =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (readOnly) SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
        const bool replaced = ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                           nullptr, nullptr);
        const DWORD replaceError = GetLastError();
        if (readOnly) SetFileAttributesW(to.c_str(), attributes);
        if (replaced) {
            placed = true;
        } else {
            const DWORD err = replaceError;
            // Gone meanwhile, or the replacement not renamed with the old
            // file left as it was: the plain move below.
            if (err != ERROR_FILE_NOT_FOUND && err != ERROR_UNABLE_TO_MOVE_REPLACEMENT)
                outputFailWindows(path_, "cannot replace", err);
        }
    }
    if (!placed) {
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (options_.noClobber ? 0 : MOVEFILE_REPLACE_EXISTING);
        if (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
            const DWORD err = GetLastError();
            if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) outputFail(path_, kExists);
            outputFailWindows(path_, "cannot replace", err);
        }
    }
    committed_ = true;
    cleanup_.drop();
}

bool OutputFile::copySpoolToTarget() {
    if (std::fseek(spool_, 0, SEEK_SET) != 0) return false;
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, spool_)) > 0) {
        if (toStdout_) {
            if (std::fwrite(buffer, 1, n, stdout) != n) return false;
            continue;
        }
        for (size_t done = 0; done < n;) {
            const int w = _write(targetFd_, buffer + done, static_cast<unsigned>(n - done));
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
    }
    return std::ferror(spool_) == 0;
}

// A device has nothing to sync (FlushFileBuffers of NUL or a console fails
// and loses nothing): only writing counts.
void OutputFile::closeTarget() {
    if (toStdout_) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) outputFail(path_, "cannot write", errno);
        return;
    }
    const int fd = std::exchange(targetFd_, -1);
    if (_close(fd) != 0) outputFail(path_, "cannot write", errno);
}

#endif

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      options_(other.options_),
      how_(other.how_),
      file_(std::exchange(other.file_, nullptr)),
      spool_(std::exchange(other.spool_, nullptr)),
      closedUnnamed_(std::exchange(other.closedUnnamed_, nullptr)),
      targetFd_(std::exchange(other.targetFd_, -1)),
      toStdout_(other.toStdout_),
      unnamed_(other.unnamed_),
      terminal_(other.terminal_),
      blockDevice_(other.blockDevice_),
      device_(other.device_),
      inode_(other.inode_),
      synced_(other.synced_),
      committed_(std::exchange(other.committed_, true)),  // the moved-from object owns nothing to remove
      cleanup_(std::move(other.cleanup_)) {}

OutputFile::OutputFile(const fs::path& path, Options options) : path_(path), options_(options) {
    options_.inputs = {};  // not kept: the caller's, checked here
    open();
    try {
        refuseSameFile(options.inputs, *this);
    } catch (...) {
        discard();
        throw;
    }
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (how_ == How::Spooled) {
        if (spool_ != nullptr) std::fclose(std::exchange(spool_, nullptr));
        file_ = nullptr;
#if !defined(_WIN32)
        if (targetFd_ >= 0) ::close(std::exchange(targetFd_, -1));
#else
        if (targetFd_ >= 0) _close(std::exchange(targetFd_, -1));
#endif
    } else if (file_ != nullptr && !toStdout_) {
        std::fclose(std::exchange(file_, nullptr));
    }
    // An unnamed file not linked into place goes with its last descriptor.
    if (closedUnnamed_ != nullptr) std::fclose(std::exchange(closedUnnamed_, nullptr));
    if (how_ == How::Replace && !committed_ && !temp_.empty()) {
        std::error_code ec;
        fs::remove(temp_, ec);
        committed_ = true;  // nothing left to remove
    }
}

void OutputFile::write(std::span<const uint8_t> bytes) {
    if (file_ == nullptr) fail(outputName(path_), "write after close", ErrorKind::Usage);
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
        outputFail(path_, "cannot write", errno);
}

void OutputFile::close() {
    if (file_ == nullptr) return;
    std::FILE* f = std::exchange(file_, nullptr);
    int err = 0;
    if (std::fflush(f) != 0 || std::ferror(f) != 0) err = errno != 0 ? errno : EIO;
    switch (how_) {
        case How::Replace:
            // Over a file, the data on disk before the rename: a crash after
            // it must not leave an empty file under the good name. A name
            // taken only later is synced by putInPlace.
            if (err == 0 && (syncEveryOutput() || replacesAFile(target_))) {
                if (syncToDisk(f) != 0)
                    err = errno;
                else
                    synced_ = true;
            }
            if (unnamed_) {
                closedUnnamed_ = f;  // open until it is linked into place: it has no name to reopen
            } else if (std::fclose(f) != 0 && err == 0) {
                err = errno;
            }
            break;
        case How::Direct:
#if !defined(_WIN32)
            if (err == 0 && blockDevice_ && syncToDisk(f) != 0) err = errno;
            if (err == 0 && !blockDevice_ && syncEveryOutput() && !syncedInPlace(::fileno(f))) err = errno;
#endif
            if (!toStdout_ && std::fclose(f) != 0 && err == 0) err = errno;
            break;
        case How::Spooled:
            break;  // read back at commit
    }
    if (err != 0) outputFail(path_, "cannot write", err);
}

void OutputFile::commit() {
    if (committed_) return;
    close();
    switch (how_) {
        case How::Replace:
            putInPlace();
            break;
        case How::Direct:
            committed_ = true;
            break;
        case How::Spooled: {
            if (!copySpoolToTarget()) outputFail(path_, "cannot write", errno);
            closeTarget();
            std::fclose(std::exchange(spool_, nullptr));
            committed_ = true;
            break;
        }
    }
}

bool OutputFile::isTerminal() const { return terminal_; }

bool standardOutputHasFailed() { return standardOutputFailed; }

void setSyncEveryOutput(bool always) { syncEvery = always; }
bool syncEveryOutput() { return syncEvery; }

namespace {

[[noreturn]] void refuseOver(const fs::path& output, const fs::path& input) {
    fail(outputName(output),
         "is the same file as the input " + inputName(input) + "; refusing to write over it",
         ErrorKind::Output);
}

}  // namespace

void refuseSameFile(const fs::path& input, const OutputFile& out) {
    if (out.writesTo(input)) refuseOver(out.path(), input);
}

void refuseSameFile(std::span<const fs::path> inputs, const OutputFile& out) {
    for (const fs::path& input : inputs) refuseSameFile(input, out);
}

void refuseSameFile(std::span<const fs::path> inputs, const fs::path& output) {
    for (const fs::path& input : inputs)
        if (outputIsInput(output, input)) refuseOver(output, input);
}

OutputFolder::OutputFolder(const fs::path& path) : path_(path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_directory(status)) return;
    if (fs::exists(status)) fail(path.string(), "exists and is not a directory", ErrorKind::Output);
    cleanup_ = RemoveOnSignal(path, CleanupKind::Folder);
    made_ = fs::create_directory(path, ec);
    if (ec) {
        cleanup_.drop();
        fail(path.string(), "cannot create directory: " + ec.message(), ErrorKind::Output);
    }
    if (!made_) cleanup_.drop();  // made by someone else meanwhile: theirs
}

OutputFolder::~OutputFolder() {
    if (!made_ || kept_) return;
    std::error_code ec;
    fs::remove(path_, ec);  // only while empty
}

void OutputFolder::keep() {
    kept_ = true;
    cleanup_.drop();
}

void writeFileAtomically(const fs::path& path, std::span<const uint8_t> bytes, OutputOptions options) {
    OutputFile out(path, options);
    out.write(bytes);
    out.commit();
}

std::FILE* openAnonymousFile(const std::filesystem::path& given) { return openSpool(given); }

}  // namespace qvl
