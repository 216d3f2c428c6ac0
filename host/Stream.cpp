/*
 * Serves document bytes to the module through C-style Read and Seek functions, from memory or from
 * a file. Each function casts the record it is given back to its stream object and works on that
 * object's 64-bit position. Seek only moves the position; a Read at or past the end returns 0. The
 * file stream adds a buffer, and its read() chooses between that buffer and fill(), which does the
 * actual file access.
 */
#include "host/Stream.h"

#include <cerrno>
#include <cstring>

#include "host/Error.h"

namespace qvl {
namespace {

std::string sizeText(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return text;
}

[[noreturn]] void tooLarge(const std::string& what, uint64_t bytes) {
    fail(what, "is " + sizeText(bytes) + ", larger than the 4 GiB a document stream can address");
}

// The new position after Seek; positions stay in 64 bits inside the host so
// nothing wraps, and the module is told the low 32 bits it can hold.
uint64_t seekTarget(uint64_t pos, uint32_t offset, int32_t origin) {
    // The offset is unsigned, so a relative seek only goes forward: 5 from position 10 gives 15.
    // Any other origin is taken as the start.
    return origin == PLUG_SEEK_CUR ? pos + offset : offset;
}

#if defined(_WIN32)
// The 64-bit call is needed because long, which fseek takes, has 32 bits on Windows.
int seekFile(std::FILE* f, uint64_t at) { return _fseeki64(f, static_cast<__int64>(at), SEEK_SET); }
int64_t tellEnd(std::FILE* f) {
    if (_fseeki64(f, 0, SEEK_END) != 0) return -1;
    return _ftelli64(f);
}
#else
int seekFile(std::FILE* f, uint64_t at) { return fseeko(f, static_cast<off_t>(at), SEEK_SET); }
// Leaves the file at its end; the caller has to seek back.
int64_t tellEnd(std::FILE* f) {
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    return ftello(f);
}
#endif

}  // namespace

MemoryStream::MemoryStream(std::span<const uint8_t> bytes, std::string name)
    : Stream(&MemoryStream::Read, &MemoryStream::Seek, std::move(name)), data_(bytes.data()) {
    if (bytes.size() > kMaxStreamBytes) tooLarge(name_, bytes.size());
    size_ = bytes.size();
}

MemoryStream::MemoryStream(std::vector<uint8_t> bytes, std::string name)
    : Stream(&MemoryStream::Read, &MemoryStream::Seek, std::move(name)), owned_(std::move(bytes)) {
    if (owned_.size() > kMaxStreamBytes) tooLarge(name_, owned_.size());
    // Taken from owned_, not from the parameter, which has been moved from. Streams cannot be
    // copied, so the pointer stays good.
    data_ = owned_.data();
    size_ = owned_.size();
}

int32_t PLUGAPI MemoryStream::Read(PlugStream* s, void* buffer, int32_t count) {
    auto* self = static_cast<MemoryStream*>(reinterpret_cast<Stream*>(s));
    if (count <= 0 || self->pos_ >= self->size_) return 0;
    // Cuts the read at the end of the data: with 10 bytes and position 8, a request for 4 copies
    // 2.
    uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), self->size_ - self->pos_);
    std::memcpy(buffer, self->data_ + self->pos_, n);
    self->pos_ += n;
    return static_cast<int32_t>(n);
}

uint32_t PLUGAPI MemoryStream::Seek(PlugStream* s, uint32_t offset, int32_t origin) {
    auto* self = static_cast<MemoryStream*>(reinterpret_cast<Stream*>(s));
    self->pos_ = seekTarget(self->pos_, offset, origin);
    return static_cast<uint32_t>(self->pos_);
}

FileStream::FileStream(const std::filesystem::path& path)
    : Stream(&FileStream::Read, &FileStream::Seek, path.string()),
      buffer_(std::make_unique<uint8_t[]>(kBufferBytes)) {
    std::error_code ec;
    // The error_code form does not throw when the path cannot be examined; opening it then reports
    // the failure.
    if (std::filesystem::is_directory(path, ec)) fail(name_, "is a directory, not a document");
#if defined(_WIN32)
    file_ = _wfopen(path.wstring().c_str(), L"rb");
#else
    file_ = std::fopen(path.c_str(), "rb");
#endif
    if (file_ == nullptr) fail(name_, std::string("cannot open: ") + std::strerror(errno));
    std::setvbuf(file_, nullptr, _IONBF, 0);  // the stream's own buffer does the buffering
    int64_t end = tellEnd(file_);
    if (end < 0 || seekFile(file_, 0) != 0) {
        // Closed by hand, since the destructor does not run when a constructor throws.
        std::fclose(file_);
        fail(name_, "cannot determine its size");
    }
    if (static_cast<uint64_t>(end) > kMaxStreamBytes) {
        std::fclose(file_);
        tooLarge(name_, static_cast<uint64_t>(end));
    }
    size_ = static_cast<uint64_t>(end);
}

FileStream::~FileStream() {
    if (file_ != nullptr) std::fclose(file_);
}

// Leaves pos_ to the caller. filePos_ lets consecutive reads skip the seek. A failed seek gives 0,
// just like the end of the data.
size_t FileStream::fill(uint8_t* out, uint64_t at, size_t count) {
    if (at >= size_) return 0;
    if (filePos_ != at && seekFile(file_, at) != 0) return 0;
    ++systemReads_;
    size_t n = std::fread(out, 1, count, file_);
    filePos_ = at + n;
    return n;
}

// Loops until the request is met, the data ends or a read fails, so the result may be less than
// count.
int32_t FileStream::read(uint8_t* out, int32_t count) {
    if (count <= 0) return 0;
    size_t want = static_cast<size_t>(count);
    size_t done = 0;
    while (done < want) {
        // Served from the buffer where it holds the position.
        if (pos_ >= bufferStart_ && pos_ < bufferStart_ + bufferLength_) {
            size_t at = static_cast<size_t>(pos_ - bufferStart_);
            size_t n = std::min(want - done, bufferLength_ - at);
            std::memcpy(out + done, buffer_.get() + at, n);
            done += n;
            pos_ += n;
            continue;
        }
        if (pos_ >= size_) break;
        size_t rest = want - done;
        // With 100 bytes buffered, a read of 200000 copies those 100 first and then asks the file
        // for the other 199900 directly. The buffer keeps its contents.
        if (rest >= kBufferBytes) {
            // Large reads (whole pixel rows) go straight into the caller's memory.
            size_t n = fill(out + done, pos_, rest);
            if (n == 0) break;
            done += n;
            pos_ += n;
            continue;
        }
        // The refill starts at pos_, so the next turn of the loop finds its bytes at the front of
        // the buffer. A failed refill leaves the length at 0, which marks the buffer as empty.
        bufferStart_ = pos_;
        bufferLength_ = fill(buffer_.get(), pos_, kBufferBytes);
        if (bufferLength_ == 0) break;
    }
    return static_cast<int32_t>(done);
}

int32_t PLUGAPI FileStream::Read(PlugStream* s, void* buffer, int32_t count) {
    auto* self = static_cast<FileStream*>(reinterpret_cast<Stream*>(s));
    // The mask decoder's one-byte reads: straight from the buffer. (A
    // position before the buffer wraps to a large offset and misses.)
    const uint64_t at = self->pos_ - self->bufferStart_;
    if (count == 1 && at < self->bufferLength_) {
        *static_cast<uint8_t*>(buffer) = self->buffer_[static_cast<size_t>(at)];
        ++self->pos_;
        return 1;
    }
    return self->read(static_cast<uint8_t*>(buffer), count);
}

uint32_t PLUGAPI FileStream::Seek(PlugStream* s, uint32_t offset, int32_t origin) {
    auto* self = static_cast<FileStream*>(reinterpret_cast<Stream*>(s));
    // The buffer is kept, so a seek that lands inside it costs no file access.
    self->pos_ = seekTarget(self->pos_, offset, origin);
    return static_cast<uint32_t>(self->pos_);
}

}  // namespace qvl
