// Host streams: objects that begin with the PlugStream record the module
// calls (slot 0 Read, slot 2 Seek, PLUGAPI convention), and the sources they
// are made from.
//
// Positions are 32-bit at the boundary (Seek returns the absolute position as
// a uint32_t), so a stream can address at most kMaxStreamPosition bytes
// (format/Format.h); every stream refuses larger data with a qvl::Error.
//
// A Source is the bytes of one document, opened once, from which any number
// of independent streams are made: the module keeps no state outside its
// reader objects, so several readers, each on a stream of its own, can walk
// different layers of one document side by side.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "format/Format.h"
#include "plugin/PlugAbi.h"

namespace qvl {

// What the streams of one Source share: how much they read, how many readers
// the module opened on them, and the document's head (header and signature)
// once one of them has read it.
struct SourceShared {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> readers{0};
    std::once_flag headOnce;
    std::vector<uint8_t> head;  // written once, under headOnce
    std::atomic<bool> headReady{false};
    std::atomic<bool> cancelled{false};  // Source::cancel: nothing more is read
};

// Base of the host streams. The PlugStream record is the first thing in the
// object, so the module's stream pointer leads back to it. A derived class
// supplies the two functions; slot 1 stays null.
class Stream {
  public:
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    PlugStream* plugStream() { return &record_; }
    const std::string& name() const { return name_; }  // for messages
    uint64_t size() const { return size_; }            // bytes of data
    // Bytes handed out by Read so far, for tests and benchmarks; streams of
    // one Source add to one count. A file stream adds the one-byte reads it
    // serves from its buffer when it next reads more or is closed: streams
    // that decode masks on several threads would otherwise all write one
    // shared word for every byte.
    uint64_t bytesRead() const { return shared_->bytes; }
    // Readers the module opened on streams of the same Source, as Document
    // counts them (one GetPlugStruct each).
    uint64_t readersOpened() const { return shared_->readers; }
    void countReader() { ++shared_->readers; }

    // Keeps the first `bytes` bytes (the document's head) for every stream of
    // the Source: they are read once, through this stream (and counted), and
    // from then on every stream of the Source made afterwards, and this one,
    // serves reads there from the copy without reading or counting them
    // again, so that a job's readers, each of which reads the whole header
    // when it is opened, read it from the file once. Leaves the position
    // at 0.
    void keepHead(size_t bytes);

    // Reads up to out.size() bytes at `offset` through the stream's own
    // functions, as the module would; returns how many were read. Moves the
    // stream's position.
    size_t readAt(uint64_t offset, std::span<uint8_t> out);

  protected:
    Stream(PlugStreamRead read, PlugStreamSeek seek, std::string name)
        : record_{read, nullptr, seek}, name_(std::move(name)) {}
    // Not virtual: nothing may come before the record, and no stream is
    // deleted through this class (StreamPtr knows the derived type).
    ~Stream() = default;

    void counted(uint64_t n) { shared_->bytes += n; }
    // Bytes of [from, to) past the kept head: what a read of them counts.
    uint64_t pastHead(uint64_t from, uint64_t to) const {
        return to <= headBytes_ ? 0 : to - std::max(from, headBytes_);
    }
    // Serves what lies in the kept head of up to `count` bytes at `pos`
    // into out; returns how many.
    size_t fromHead(uint64_t pos, uint8_t* out, size_t count) const;
    void useHead();  // takes the Source's head once it has been read

    PlugStream record_;
    std::string name_;
    uint64_t size_ = 0;
    std::shared_ptr<SourceShared> shared_ = std::make_shared<SourceShared>();
    const uint8_t* head_ = nullptr;  // the kept head, headBytes_ long, or nothing
    uint64_t headBytes_ = 0;

    friend class Source;
};

// A stream over bytes in memory, owned or viewed.
class MemoryStream final : public Stream {
  public:
    // Views the bytes, which must outlive the stream.
    explicit MemoryStream(std::span<const uint8_t> bytes, std::string name = "memory");
    // Owns the bytes.
    explicit MemoryStream(std::vector<uint8_t> bytes, std::string name = "memory");

    uint64_t position() const { return pos_; }

  private:
    static int32_t PLUGAPI Read(PlugStream* s, void* buffer, int32_t count);
    static uint32_t PLUGAPI Seek(PlugStream* s, uint32_t offset, int32_t origin);

    std::vector<uint8_t> owned_;
    const uint8_t* data_ = nullptr;
    uint64_t pos_ = 0;
};

// An opened, read-only file that any number of FileStreams read at their own
// positions (with positioned reads, so they never disturb each other).
class FileHandle;

// A read-only file stream with its own read buffer: the module reads mask
// runs one byte at a time, and those reads and small forward seeks are
// served from the buffer without a system call. The buffer is two windows
// of the file, kBufferSize each: the module reads a layer's rows from two
// places by turns (a band of pixel rows, then their mask rows from the run
// stream), and each place keeps a window of its own, so that neither reads
// again what the other's refill put out of the buffer: every byte of the
// file is read once.
class FileStream final : public Stream {
  public:
    static constexpr size_t kBufferSize = 64 * 1024;

    // Opens the file; throws qvl::Error when it cannot be opened or read, or
    // is larger than kMaxStreamBytes.
    explicit FileStream(const std::filesystem::path& path);
    // A stream of its own over an opened file.
    // A stream of its own over an opened file, with windows of `window`
    // bytes: reads of as many bytes or more go straight into the caller's
    // memory.
    FileStream(std::shared_ptr<const FileHandle> file, std::string name, size_t window = kBufferSize);
    ~FileStream();

    uint64_t position() const { return pos_; }
    uint64_t systemReads() const { return systemReads_; }  // refills, for tests and benchmarks

  private:
    static int32_t PLUGAPI Read(PlugStream* s, void* buffer, int32_t count);
    static uint32_t PLUGAPI Seek(PlugStream* s, uint32_t offset, int32_t origin);
    int32_t read(uint8_t* out, int32_t count);
    size_t fill(uint8_t* out, uint64_t at, size_t count);  // reads at a file offset

    std::shared_ptr<const FileHandle> file_;
    void swapWindows();

    size_t window_;                       // bytes of each window
    std::unique_ptr<uint8_t[]> windows_;  // two of window_
    uint8_t* buffer_ = nullptr;           // the window read last
    uint64_t bufferStart_ = 0;            // file offset of buffer_[0]
    size_t bufferLength_ = 0;             // valid bytes in buffer_
    uint8_t* other_ = nullptr;            // the other window
    uint64_t otherStart_ = 0;
    size_t otherLength_ = 0;
    uint64_t pos_ = 0;  // the stream's position
    uint64_t systemReads_ = 0;
    uint64_t uncounted_ = 0;  // one-byte reads not yet added to the count
};

// A stream made by a Source, deleted as what it is.
using StreamPtr = std::unique_ptr<Stream, void (*)(Stream*)>;

// Which file a path or an open file is, for telling whether an output would
// overwrite an input.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A file's length and the times it was last written and last changed, to
// tell whether it changed between two moments.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const FileStamp&) const = default;
};

// The bytes of one document, opened once, as streams are made of them.
class Source {
  public:
    // Opens a file; "-" is standard input: read in place when it is a
    // regular file, otherwise copied into an unlinked temporary file in
    // $TMPDIR (or /tmp) first (so that it can be read at any position, by
    // several readers), under the same 4 GiB rule as files, and refused as
    // soon as its header is in when it cannot be a document (HeadCheck).
    // Throws qvl::Error (input) when the file cannot be opened or read or
    // the copy made, (not a document), and (limit) when it is larger than
    // 4 GiB.
    static Source file(const std::filesystem::path& path);
    // Views bytes that must outlive the source and its streams.
    static Source memory(std::span<const uint8_t> bytes, std::string name);
    // Owns the bytes.
    static Source memory(std::vector<uint8_t> bytes, std::string name);

    // A new stream at position 0, independent of every other.
    StreamPtr open() const;
    // The same with read buffers of about `window` bytes (file streams'
    // FileStream windows): for a job that keeps many streams open at once
    // and reads each in large pieces.
    StreamPtr open(size_t window) const;
    // Reads up to out.size() bytes at `offset` straight from the file or
    // memory, through no stream and counted nowhere: for a check of a few
    // bytes, not for a decode. Returns how many were read.
    size_t readAt(uint64_t offset, std::span<uint8_t> out) const;
    const std::string& name() const { return name_; }
    // Names it in messages from now on: a file opened through another path
    // than the user's (a descriptor's /proc/self/fd/N) by the user's name.
    void rename(std::string name) { name_ = std::move(name); }
    uint64_t size() const { return size_; }
    // The file it reads, when it is one.
    std::optional<FileIdentity> identity() const;
    // That file as it is now (not as it was opened), when it is one.
    std::optional<FileStamp> stamp() const;
    // A source of its first `bytes` bytes (at most size()): the same file
    // or memory, with streams, counts and head of its own. Throws
    // qvl::Error (input) when the file cannot be opened again.
    Source prefix(uint64_t bytes) const;
    // From any thread: every stream made of it reads nothing more from now
    // on, so that a job abandoned midway fails at its next read instead of
    // going on to the end. A read from a file stream's buffer is still
    // served; the next one past it is not.
    void cancel() const { shared_->cancelled = true; }
    // Bytes read through all the streams made of it (what they serve from
    // the kept head after it was read is not read again: Stream::keepHead).
    uint64_t bytesRead() const { return shared_->bytes; }
    // Readers the module opened on them.
    uint64_t readersOpened() const { return shared_->readers; }

  private:
    friend class Spool;
    Source() = default;
    std::string name_;
    uint64_t size_ = 0;
    std::shared_ptr<const FileHandle> file_;
    std::shared_ptr<const std::vector<uint8_t>> owned_;
    std::span<const uint8_t> bytes_;
    std::shared_ptr<SourceShared> shared_ = std::make_shared<SourceShared>();
};

// A document's first bytes as they arrive: what cannot be a document is
// refused as soon as its header is in (the header's rules) and again once
// the signature behind it is (documentRuleText), so that a pipe of anything
// else is not gathered to its end first.
class HeadCheck {
  public:
    // Takes the next bytes; throws qvl::Error (not a document) naming
    // `what` when the bytes so far break the header's or the signature's
    // rules.
    void take(std::span<const uint8_t> bytes, const std::string& what);
    // The header and signature are in and keep their rules.
    bool decided() const { return decided_; }

  private:
    std::vector<uint8_t> head_;
    bool decided_ = false;
};

// A document's bytes that arrive in pieces (an incremental loader, a pipe),
// kept in memory up to `memoryBytes` and beyond that in an unlinked
// temporary file in $TMPDIR (or /tmp), within the 4 GiB a stream addresses:
// what a document costs to gather does not grow with its size.
class Spool {
  public:
    explicit Spool(std::string name, size_t memoryBytes = size_t{16} << 20);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Throws qvl::Error (not a document) from the append that completes a
    // header or signature that break their rules (HeadCheck), (limit) past
    // 4 GiB, (input) when the temporary file cannot be made or written,
    // naming its folder and TMPDIR.
    void append(std::span<const uint8_t> bytes);
    uint64_t size() const { return size_; }
    // The header and signature are in and keep their rules (HeadCheck).
    bool headDecided() const { return head_.decided(); }
    // A source over everything appended so far; it stays valid after the
    // spool is gone, and later appends do not change it.
    Source source() const;

  private:
    std::string name_;
    size_t memoryBytes_;
    uint64_t size_ = 0;
    std::vector<uint8_t> memory_;
    HeadCheck head_;
    int fd_ = -1;      // the temporary file, once there is one
    std::string dir_;  // and its folder
};

}  // namespace qvl
