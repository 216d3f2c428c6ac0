/*
 * Gives the module seekable streams over memory, disk files and input that can be read only once,
 * such as a pipe. A Source stands for one input and hands out streams, each with its own position;
 * they share the file handle or the bytes, and a state with the cancel flag and the kept head. The
 * module calls back through the Read and Seek functions of a PlugStream record, and readAt goes
 * the same way. One-way input is copied first, by spoolInto or piece by piece by Spool, while
 * HeadCheck refuses a wrong header early.
 */
#include "host/read/Stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "host/base/Budget.h"
#include "host/base/Error.h"
#include "host/read/Storage.h"

#if defined(_WIN32)
#include <windows.h>

#include "host/base/Os.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qvl {
namespace {

[[noreturn]] void tooLarge(const std::string& what, uint64_t bytes) {
    fail(what, "is " + byteText(bytes) + ", larger than the 4 GiB a document stream can address",
         ErrorKind::Limit);
}

// Copies everything read(buffer, n) gives (0 at its end) into a temporary
// file that make() makes and write(bytes, n) fills, refusing more than a
// stream can address. What cannot be a document is refused as soon as its
// header is in (HeadCheck), before the temporary file is made: nothing more
// of it is read.
template <class Read, class Make, class Write>
void spoolInto(const std::string& what, Read&& read, Make&& make, Write&& write) {
    // Pieces wait in early until the head is decided. The piece that decides it is not added
    // there: begin() writes the waiting ones first and the loop then writes this one, which keeps
    // the bytes in order.
    HeadCheck head;
    std::vector<uint8_t> early;  // what arrived before the head was decided
    bool made = false;
    const auto begin = [&] {
        make();
        made = true;
        write(early.data(), early.size());
        std::vector<uint8_t>().swap(early);
    };
    constexpr size_t kPiece = 1 << 16;
    auto buffer = std::make_unique<uint8_t[]>(kPiece);
    uint64_t total = 0;
    for (;;) {
        const size_t n = read(buffer.get(), kPiece);
        if (n == 0) break;
        total += n;
        if (total > kMaxStreamPosition) tooLarge(what, total);
        const std::span<const uint8_t> got(buffer.get(), n);
        head.take(got, what);
        if (!made && !head.decided()) {
            early.insert(early.end(), got.begin(), got.end());
            continue;
        }
        if (!made) begin();
        write(got.data(), got.size());
    }
    if (!made) begin();  // shorter than a header: the module says what it is not
}

// The new position after Seek; positions stay in 64 bits inside the host so
// nothing wraps, and the module is told the low 32 bits it can hold.
uint64_t seekTarget(uint64_t pos, uint32_t offset, int32_t origin) {
    // At 0xFFFFFFF0, a relative move of 0x20 gives 0x100000010. Seek returns 0x10 to the module,
    // but the next read sees a position past any allowed size and returns 0. An origin other than
    // PLUG_SEEK_CUR counts from the start.
    return origin == PLUG_SEEK_CUR ? pos + offset : offset;
}

}  // namespace

void HeadCheck::take(std::span<const uint8_t> bytes, const std::string& what) {
    if (decided_) return;
    const size_t want = static_cast<size_t>(kHeaderSize) + kSignatureSize - head_.size();
    head_.insert(head_.end(), bytes.begin(),
                 bytes.begin() + static_cast<ptrdiff_t>(std::min(want, bytes.size())));
    if (head_.size() < static_cast<size_t>(kHeaderSize)) return;
    // The header's rules are decided once it is in, the signature's once
    // it is in too.
    Reason reason = Reason::None;
    const std::string why = documentRuleText(head_.data(), head_.size(), &reason);
    // A broken header rule is reported without waiting for the signature; only a signature still
    // incomplete asks for more bytes.
    if (reason == Reason::SignatureShort) return;
    // Set before fail() throws, so the head is judged once: a further take() after a refusal
    // returns without complaint.
    decided_ = true;
    std::vector<uint8_t>().swap(head_);
    if (!why.empty()) fail(what, "not a QVL document: " + why, ErrorKind::NotDocument);
}

size_t Stream::readAt(uint64_t offset, std::span<uint8_t> out) {
    // The cast below keeps 32 bits: an offset of 4 GiB + 16 would otherwise read from 16.
    if (offset > kMaxStreamPosition) return 0;
    // Goes through the same callbacks as the module, so it moves the stream's position to the end
    // of what was read; callers that need the old place must seek back.
    record_.seek(&record_, static_cast<uint32_t>(offset), PLUG_SEEK_SET);
    size_t done = 0;
    while (done < out.size()) {
        const int32_t want = static_cast<int32_t>(std::min<size_t>(out.size() - done, INT32_MAX));
        const int32_t got = record_.read(&record_, out.data() + done, want);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void Stream::keepHead(size_t bytes) {
    SourceShared& shared = *shared_;
    // The first stream of a Source to get here reads the head for all; the others wait in
    // call_once and then pick it up in useHead().
    std::call_once(shared.headOnce, [&] {
        std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(bytes, size_)));
        head.resize(readAt(0, head));
        shared.head = std::move(head);
        // Stored last, with release, to pair with the acquire in useHead(): whoever sees true also
        // sees the finished vector.
        shared.headReady.store(true, std::memory_order_release);
    });
    useHead();
    record_.seek(&record_, 0, PLUG_SEEK_SET);
}

void Stream::useHead() {
    if (!shared_->headReady.load(std::memory_order_acquire)) return;
    // A plain pointer is enough because the vector is not changed again once headReady is set.
    head_ = shared_->head.data();
    headBytes_ = shared_->head.size();
}

size_t Stream::fromHead(uint64_t pos, uint8_t* out, size_t count) const {
    if (pos >= headBytes_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, headBytes_ - pos));
    std::memcpy(out, head_ + pos, n);
    return n;
}

// Borrows the bytes without copying them, so they must outlive the stream.
MemoryStream::MemoryStream(std::span<const uint8_t> bytes, std::string name)
    : Stream(&MemoryStream::Read, &MemoryStream::Seek, std::move(name)), data_(bytes.data()) {
    if (bytes.size() > kMaxStreamPosition) tooLarge(name_, bytes.size());
    size_ = bytes.size();
}

MemoryStream::MemoryStream(std::vector<uint8_t> bytes, std::string name)
    : Stream(&MemoryStream::Read, &MemoryStream::Seek, std::move(name)), owned_(std::move(bytes)) {
    if (owned_.size() > kMaxStreamPosition) tooLarge(name_, owned_.size());
    data_ = owned_.data();
    size_ = owned_.size();
}

int32_t PLUGAPI MemoryStream::Read(PlugStream* s, void* buffer, int32_t count) {
    // The record must sit at the very start of Stream for this cast from PlugStream to land on the
    // object; the second cast then picks the concrete class whose callback this is.
    auto* self = static_cast<MemoryStream*>(reinterpret_cast<Stream*>(s));
    // A cancelled stream looks to the module like one that has ended.
    if (count <= 0 || self->pos_ >= self->size_ || self->shared_->cancelled.load(std::memory_order_relaxed))
        return 0;
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), self->size_ - self->pos_);
    std::memcpy(buffer, self->data_ + self->pos_, n);
    self->counted(self->pastHead(self->pos_, self->pos_ + n));
    self->pos_ += n;
    return static_cast<int32_t>(n);
}

uint32_t PLUGAPI MemoryStream::Seek(PlugStream* s, uint32_t offset, int32_t origin) {
    auto* self = static_cast<MemoryStream*>(reinterpret_cast<Stream*>(s));
    self->pos_ = seekTarget(self->pos_, offset, origin);
    return static_cast<uint32_t>(self->pos_);
}

// One opened file. On POSIX systems every stream reads it with pread at its
// own position; elsewhere each stream opens the path for itself.
class FileHandle {
  public:
    static std::shared_ptr<const FileHandle> open(const std::filesystem::path& path);
#if !defined(_WIN32)
    // Takes over an open, readable descriptor of a file `size` bytes long.
    static std::shared_ptr<const FileHandle> adopt(int fd, uint64_t size, std::string name);
#endif

    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    uint64_t size() const { return size_; }
    const std::string& name() const { return name_; }
    FileIdentity identity() const { return identity_; }
#if !defined(_WIN32)
    // The file as it is now.
    std::optional<FileStamp> stamp() const;
#endif
    // Another handle on the same file that ends after `size` bytes (at most
    // its own).
    std::shared_ptr<const FileHandle> prefix(uint64_t size) const;
    // Reads up to count bytes at `at`; 0 at the end or on an error.
    size_t readAt(uint8_t* out, uint64_t at, size_t count) const;

  private:
    FileHandle() = default;
    // A handle of the same name and file, `size` bytes long (at most its
    // own), for prefix() to give the duplicated handle or descriptor.
    std::shared_ptr<FileHandle> sameFile(uint64_t size) const {
        // The constructor is private, so std::make_shared cannot reach it. Until the caller stores
        // a handle or descriptor, the member's initial value makes the destructor close nothing.
        std::shared_ptr<FileHandle> h(new FileHandle);
        h->size_ = std::min(size, size_);
        h->name_ = name_;
        h->identity_ = identity_;
        return h;
    }
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    // Where reading ends. readAt does not enforce it: FileStream::fill and Source::readAt cut
    // their counts to their own copy of it, which is what makes a prefix end early.
    uint64_t size_ = 0;
    std::string name_;
    FileIdentity identity_;
};

#if defined(_WIN32)

namespace {

[[noreturn]] void inputFail(const std::string& what, const std::string& doing, DWORD err) {
    fail(what, doing + ": " + windowsErrorText(err), ErrorKind::Input);
}

// A temporary file that holds what cannot be read at any position in place
// (a pipe, a console): deleted by the system when its handle is closed,
// even when the process is killed.
HANDLE temporaryFile(const std::string& what) {
    const std::filesystem::path dir = temporaryFolder();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path name =
            dir / ("qvl-input-" + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(GetTickCount64()) + "-" + std::to_string(attempt));
        // CREATE_NEW fails on a name already taken, so nothing existing is overwritten, and only
        // that failure leads to another name. FILE_FLAG_DELETE_ON_CLOSE needs the DELETE access
        // asked for here.
        const HANDLE h =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS)
            inputFail(what, "cannot make a temporary copy in " + dir.string(), err);
    }
    fail(what, "cannot make a temporary copy in " + dir.string() + ": every name tried is taken",
         ErrorKind::Input);
}

void writeAll(HANDLE h, const uint8_t* data, size_t count, const std::string& what) {
    for (size_t done = 0; done < count;) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
        if (!WriteFile(h, data + done, want, &wrote, nullptr) || wrote == 0)
            inputFail(what, "cannot keep a temporary copy in " + temporaryFolder().string(), GetLastError());
        done += wrote;
    }
}

// Copies everything `from` gives into a temporary file (spoolInto).
HANDLE spool(HANDLE from, const std::string& what) {
    // Closes the half-written copy when reading or writing throws; the exchange at the end takes
    // the handle out, so that a finished copy stays open.
    struct Closer {
        HANDLE h = INVALID_HANDLE_VALUE;
        ~Closer() {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    } to;
    spoolInto(
        what,
        [&](uint8_t* buffer, size_t n) -> size_t {
            DWORD got = 0;
            if (ReadFile(from, buffer, static_cast<DWORD>(n), &got, nullptr)) return got;
            const DWORD err = GetLastError();
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;  // the writer closed its end
            inputFail(what, "cannot read", err);
        },
        [&] { to.h = temporaryFile(what); },
        [&](const uint8_t* data, size_t n) { writeAll(to.h, data, n, what); });
    return std::exchange(to.h, INVALID_HANDLE_VALUE);
}

}  // namespace

// A file on a disk is read in place; standard input that is one too, else
// (a pipe, a console) it is copied into a temporary file first.
std::shared_ptr<const FileHandle> FileHandle::open(const std::filesystem::path& path) {
    std::shared_ptr<FileHandle> h(new FileHandle);
    const bool standardInput = path == "-";
    h->name_ = standardInput ? "standard input" : path.string();
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (standardInput) {
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        // Standard input is duplicated so that the destructor closes this copy and leaves the
        // process's own handle open. A null handle sets no error code, hence the explicit one.
        if (in == nullptr || in == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &handle, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            inputFail(h->name_, "cannot open", in == nullptr ? ERROR_INVALID_HANDLE : GetLastError());
    } else {
        // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened, so that the check below can name
        // it as one instead of failing here.
        handle =
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) inputFail(h->name_, "cannot open", GetLastError());
    }
    h->handle_ = handle;
    FILE_STANDARD_INFO standard{};
    if (GetFileType(handle) == FILE_TYPE_DISK &&
        GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
        standard.Directory)
        fail(h->name_, "is a directory, not a document", ErrorKind::Input);
    WindowsFileId id;
    if (windowsFileId(handle, id)) {
        h->identity_ = {id.volume, id.index};
    } else {
        // If spool() throws, handle_ still holds the input and the destructor closes it; on
        // success handle_ is the copy, and the input is closed by hand.
        h->handle_ = spool(handle, h->name_);
        CloseHandle(handle);
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h->handle_, &size) || size.QuadPart < 0)
        fail(h->name_, "cannot determine its size", ErrorKind::Input);
    const auto end = static_cast<uint64_t>(size.QuadPart);
    if (end > kMaxStreamPosition) tooLarge(h->name_, end);
    h->size_ = end;
    return h;
}

FileHandle::~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// Another handle on the same file, as the POSIX side duplicates its
// descriptor: a temporary copy of a pipe has no name to open again.
std::shared_ptr<const FileHandle> FileHandle::prefix(uint64_t size) const {
    HANDLE again = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &again, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        inputFail(name_, "cannot open it again", GetLastError());
    std::shared_ptr<FileHandle> h = sameFile(size);
    h->handle_ = again;
    return h;
}

// A read at its own offset: streams on several threads share the handle.
size_t FileHandle::readAt(uint8_t* out, uint64_t at, size_t count) const {
    size_t done = 0;
    while (done < count) {
        OVERLAPPED where{};
        const uint64_t offset = at + done;
        where.Offset = static_cast<DWORD>(offset);
        where.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
        if (!ReadFile(handle_, out + done, want, &n, &where) || n == 0) break;
        done += n;
    }
    return done;
}

#else

namespace {

// Where temporary copies go: $TMPDIR, or /tmp.
std::string temporaryFolder() {
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? env : "/tmp";
}

// Takes the error number as an argument because building the message could change errno.
[[noreturn]] void temporaryCopyFailed(const std::string& what, const char* doing, const std::string& dir,
                                      int e) {
    fail(what,
         std::string("cannot ") + doing + " a temporary copy in " + dir + ": " + std::strerror(e) +
             " (TMPDIR names the folder for it)",
         ErrorKind::Input);
}

// An unlinked temporary file in `dir` that holds what cannot be read at any
// position in place: a pipe, a terminal, a device.
int temporaryFile(const std::string& what, const std::string& dir) {
    int fd = -1;
#if defined(O_TMPFILE)
    // Makes a file that never has a name. Where the system or the file system lacks this, mkstemp
    // makes a named one, which is unlinked at once and lives on while its descriptor is open.
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = dir + "/qvl-input-XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd < 0) temporaryCopyFailed(what, "make", dir, errno);
    ::unlink(name.c_str());
    return fd;
}

void writeAll(int fd, const uint8_t* data, size_t count, const std::string& what, const std::string& dir) {
    for (size_t done = 0; done < count;) {
        const ssize_t w = ::write(fd, data + done, count - done);
        if (w < 0 && errno == EINTR) continue;
        // A write() that returns 0 sets no errno, so it is reported as a full disk.
        if (w <= 0) temporaryCopyFailed(what, "keep", dir, w < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(w);
    }
}

// Copies everything `from` gives into a temporary file (spoolInto);
// returns the temporary file.
int spool(int from, const std::string& what) {
    struct Closer {
        int fd = -1;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } to;
    const std::string dir = temporaryFolder();
    spoolInto(
        what,
        [&](uint8_t* buffer, size_t n) -> size_t {
            for (;;) {
                const ssize_t got = ::read(from, buffer, n);
                if (got >= 0) return static_cast<size_t>(got);
                if (errno == EINTR) continue;
                const int e = errno;
                fail(what, std::string("cannot read: ") + std::strerror(e), ErrorKind::Input);
            }
        },
        [&] { to.fd = temporaryFile(what, dir); },
        [&](const uint8_t* data, size_t n) { writeAll(to.fd, data, n, what, dir); });
    return std::exchange(to.fd, -1);
}

}  // namespace

std::shared_ptr<const FileHandle> FileHandle::open(const std::filesystem::path& path) {
    std::shared_ptr<FileHandle> h(new FileHandle);
    const bool standardInput = path == "-";
    h->name_ = standardInput ? "standard input" : path.string();
    // F_DUPFD_CLOEXEC with 3 picks a number above the three standard ones, and the duplicate can
    // be closed without closing standard input.
    int fd = standardInput ? ::fcntl(0, F_DUPFD_CLOEXEC, 3) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(h->name_, std::string("cannot open: ") + std::strerror(errno), ErrorKind::Input);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, as close() may change errno. Until fd_ is set below, each failure has to
        // close fd itself.
        const int e = errno;
        ::close(fd);
        fail(h->name_, std::string("cannot open: ") + std::strerror(e), ErrorKind::Input);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail(h->name_, "is a directory, not a document", ErrorKind::Input);
    }
    // Taken before any copying, so a pipe keeps its own identity and not that of the temporary
    // file.
    h->identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        int copy = -1;
        try {
            copy = spool(fd, h->name_);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        fd = copy;
    }
    h->fd_ = fd;
    // Measured by seeking because st_size does not give a block device's length, and for a copy st
    // still describes the input. Moving the offset does not matter to pread.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) fail(h->name_, "cannot determine its size", ErrorKind::Input);
    if (static_cast<uint64_t>(end) > kMaxStreamPosition) tooLarge(h->name_, static_cast<uint64_t>(end));
    h->size_ = static_cast<uint64_t>(end);
    return h;
}

// Owns fd from here on. The size is the caller's word and is not measured, so a file that is still
// growing can be adopted at a fixed length.
std::shared_ptr<const FileHandle> FileHandle::adopt(int fd, uint64_t size, std::string name) {
    std::shared_ptr<FileHandle> h(new FileHandle);
    h->fd_ = fd;
    h->size_ = size;
    h->name_ = std::move(name);
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        h->identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return h;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FileStamp> FileHandle::stamp() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    constexpr int64_t kNano = 1000000000;
    // Times are in nanoseconds: 5 s and 7 ns become 5000000007. The change time is included
    // because it moves even when a program sets the modification time back.
    return FileStamp{static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * kNano + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_ctim.tv_sec) * kNano + st.st_ctim.tv_nsec};
}

std::shared_ptr<const FileHandle> FileHandle::prefix(uint64_t size) const {
    // Each handle closes its own descriptor, in any order, and an unlinked temporary copy lasts
    // until the last of them is closed.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) fail(name_, std::string("cannot open it again: ") + std::strerror(errno), ErrorKind::Input);
    std::shared_ptr<FileHandle> h = sameFile(size);
    h->fd_ = fd;
    return h;
}

size_t FileHandle::readAt(uint8_t* out, uint64_t at, size_t count) const {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        // End of file and an error both give the bytes read so far, so the caller must compare the
        // count with what it asked for.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

#endif

FileStream::FileStream(const std::filesystem::path& path)
    : FileStream(FileHandle::open(path), std::string()) {}

// The name is taken from file before file_ moves it away, as the base is initialised first. One
// block holds both windows. With a window of 1, every read that gets past the head is long enough
// to go straight to fill(), and nothing is buffered.
FileStream::FileStream(std::shared_ptr<const FileHandle> file, std::string name, size_t window)
    : Stream(&FileStream::Read, &FileStream::Seek, name.empty() ? file->name() : std::move(name)),
      file_(std::move(file)),
      window_(std::max<size_t>(window, 1)),
      windows_(std::make_unique<uint8_t[]>(2 * window_)),
      buffer_(windows_.get()),
      other_(windows_.get() + window_) {
    size_ = file_->size();
}

void FileStream::swapWindows() {
    std::swap(buffer_, other_);
    std::swap(bufferStart_, otherStart_);
    std::swap(bufferLength_, otherLength_);
}

FileStream::~FileStream() { counted(uncounted_); }

size_t FileStream::fill(uint8_t* out, uint64_t at, size_t count) {
    if (at >= size_ || shared_->cancelled.load(std::memory_order_relaxed)) return 0;
    ++systemReads_;
    // size_ limits the read, not the file's present length, so a prefix, or a file that has grown
    // since, ends where it did when the stream was made.
    return file_->readAt(out, at, static_cast<size_t>(std::min<uint64_t>(count, size_ - at)));
}

int32_t FileStream::read(uint8_t* out, int32_t count) {
    // The one-byte reads taken by Read's short path are reported here in one go.
    if (uncounted_ != 0) {
        counted(uncounted_);
        uncounted_ = 0;
    }
    if (count <= 0) return 0;
    size_t want = static_cast<size_t>(count);
    size_t done = fromHead(pos_, out, want);
    pos_ += done;
    while (done < want) {
        // Served from the buffer where it holds the position.
        if (pos_ >= bufferStart_ && pos_ < bufferStart_ + bufferLength_) {
            size_t at = static_cast<size_t>(pos_ - bufferStart_);
            size_t n = std::min(want - done, bufferLength_ - at);
            std::memcpy(out + done, buffer_ + at, n);
            done += n;
            pos_ += n;
            continue;
        }
        if (pos_ >= size_) break;
        if (pos_ >= otherStart_ && pos_ < otherStart_ + otherLength_) {
            swapWindows();
            continue;
        }
        size_t rest = want - done;
        if (rest >= window_) {
            // Large reads (whole pixel rows) go straight into the caller's memory.
            size_t n = fill(out + done, pos_, rest);
            if (n == 0) break;
            done += n;
            pos_ += n;
            continue;
        }
        // A window is refilled where reading runs on past it; a read
        // elsewhere takes the window read less lately.
        const auto runsOn = [this](uint64_t start, size_t length) {
            // True from the window's start to one window length past its end: for 100 bytes held
            // from 0 and a window of 100, positions 0 to 199 count and 200 does not.
            return length != 0 && pos_ >= start && pos_ - start < length + window_;
        };
        // After this, buffer_ is the one to overwrite. With 100-byte windows at 0 (current) and
        // 5000, reading on at 100 refills the first in place, while a jump to 9000 gives up the
        // one at 5000. Two alternating runs of reads thus keep a window each.
        if (!runsOn(bufferStart_, bufferLength_) || runsOn(otherStart_, otherLength_)) swapWindows();
        bufferStart_ = pos_;
        bufferLength_ = fill(buffer_, pos_, window_);
        if (bufferLength_ == 0) break;
    }
    return static_cast<int32_t>(done);
}

int32_t PLUGAPI FileStream::Read(PlugStream* s, void* buffer, int32_t count) {
    auto* self = static_cast<FileStream*>(reinterpret_cast<Stream*>(s));
    // The mask decoder's one-byte reads: straight from the buffer. (A
    // position before the buffer wraps to a large offset and misses.)
    const uint64_t at = self->pos_ - self->bufferStart_;
    if (count == 1 && at < self->bufferLength_ && self->pos_ >= self->headBytes_) {
        *static_cast<uint8_t*>(buffer) = self->buffer_[static_cast<size_t>(at)];
        ++self->pos_;
        ++self->uncounted_;
        return 1;
    }
    const uint64_t from = self->pos_;
    const int32_t n = self->read(static_cast<uint8_t*>(buffer), count);
    if (n > 0) self->counted(self->pastHead(from, from + static_cast<uint64_t>(n)));
    return n;
}

uint32_t PLUGAPI FileStream::Seek(PlugStream* s, uint32_t offset, int32_t origin) {
    auto* self = static_cast<FileStream*>(reinterpret_cast<Stream*>(s));
    // The windows stay as they are, so going back to bytes they hold needs no new read.
    self->pos_ = seekTarget(self->pos_, offset, origin);
    return static_cast<uint32_t>(self->pos_);
}

Source Source::file(const std::filesystem::path& path) {
    Source s;
    s.file_ = FileHandle::open(path);
    s.name_ = s.file_->name();
    s.size_ = s.file_->size();
    return s;
}

Source Source::memory(std::span<const uint8_t> bytes, std::string name) {
    if (bytes.size() > kMaxStreamPosition) tooLarge(name, bytes.size());
    Source s;
    s.name_ = std::move(name);
    // Borrowed: the caller must keep the bytes for as long as the Source and its streams are in
    // use.
    s.bytes_ = bytes;
    s.size_ = bytes.size();
    return s;
}

Source Source::memory(std::vector<uint8_t> bytes, std::string name) {
    if (bytes.size() > kMaxStreamPosition) tooLarge(name, bytes.size());
    Source s;
    s.name_ = std::move(name);
    // Copies and prefixes of the Source share this one vector. A stream gets only the span, so one
    // of them must be kept while the stream is in use.
    auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    s.bytes_ = std::span<const uint8_t>(*owned);
    s.owned_ = std::move(owned);
    s.size_ = s.bytes_.size();
    return s;
}

size_t Source::readAt(uint64_t offset, std::span<uint8_t> out) const {
    if (offset >= size_) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    if (file_) return file_->readAt(out.data(), offset, n);
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
}

StreamPtr Source::open() const { return open(FileStream::kBufferSize); }

StreamPtr Source::open(size_t window) const {
    // Each deleter casts back to the class made, so that its own destructor runs. A file stream
    // holds the FileHandle itself and can outlive the Source; the window size has no meaning for
    // memory.
    StreamPtr s = file_ ? StreamPtr(new FileStream(file_, name_, window),
                                    [](Stream* p) { delete static_cast<FileStream*>(p); })
                        : StreamPtr(new MemoryStream(bytes_, name_),
                                    [](Stream* p) { delete static_cast<MemoryStream*>(p); });
    // In this order, since useHead() looks in shared_. Sharing it is how a cancel, or a head kept
    // by one stream, reaches the others.
    s->shared_ = shared_;
    s->useHead();
    return s;
}

std::optional<FileIdentity> Source::identity() const {
    if (!file_) return std::nullopt;
    return file_->identity();
}

std::optional<FileStamp> Source::stamp() const {
#if defined(_WIN32)
    return std::nullopt;
#else
    if (!file_) return std::nullopt;
    return file_->stamp();
#endif
}

Source Source::prefix(uint64_t bytes) const {
    bytes = std::min(bytes, size_);
    // shared_ is not carried over. A head kept for the whole could be longer than the prefix, and
    // FileStream::read takes from the head before it looks at size_.
    Source s;
    s.name_ = name_;
    s.size_ = bytes;
    if (file_) {
        s.file_ = file_->prefix(bytes);
        s.size_ = s.file_->size();
    } else {
        s.owned_ = owned_;
        s.bytes_ = bytes_.first(static_cast<size_t>(bytes));
    }
    return s;
}

Spool::Spool(std::string name, size_t memoryBytes) : name_(std::move(name)), memoryBytes_(memoryBytes) {}

Spool::~Spool() {
#if !defined(_WIN32)
    if (fd_ >= 0) ::close(fd_);
#endif
}

void Spool::append(std::span<const uint8_t> bytes) {
    // Subtracting on this side avoids a sum that could overflow; size_ never exceeds the limit.
    if (bytes.size() > kMaxStreamPosition - size_) tooLarge(name_, size_ + bytes.size());
    head_.take(bytes, name_);
#if defined(_WIN32)
    memory_.insert(memory_.end(), bytes.begin(), bytes.end());
#else
    // Once the limit is passed, everything goes to the file for good. With a limit of 100, 80
    // bytes held and 30 arriving, the file gets the 80 and then the 30.
    if (fd_ < 0 && memory_.size() + bytes.size() > memoryBytes_) {
        const std::string dir = temporaryFolder();
        fd_ = temporaryFile(name_, dir);
        dir_ = dir;
        writeAll(fd_, memory_.data(), memory_.size(), name_, dir_);
        std::vector<uint8_t>().swap(memory_);
    }
    if (fd_ >= 0) {
        writeAll(fd_, bytes.data(), bytes.size(), name_, dir_);
    } else {
        memory_.insert(memory_.end(), bytes.begin(), bytes.end());
    }
#endif
    size_ += bytes.size();
}

Source Spool::source() const {
#if !defined(_WIN32)
    if (fd_ >= 0) {
        // A reader gets its own descriptor, so it survives the Spool. The two share an offset, but
        // reading by pread does not move the place where append() writes.
        const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            fail(name_, std::string("cannot read the temporary copy: ") + std::strerror(errno),
                 ErrorKind::Input);
        Source s;
        // Bytes appended later lie past size_ and do not show in this Source.
        s.file_ = FileHandle::adopt(fd, size_, name_);
        s.name_ = name_;
        s.size_ = size_;
        return s;
    }
#endif
    // Passing the vector copies it, so later appends do not reach this Source.
    return Source::memory(memory_, name_);
}

}  // namespace qvl
