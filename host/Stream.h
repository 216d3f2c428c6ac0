// Host streams: objects that begin with the PlugStream record the module
// calls (slot 0 Read, slot 2 Seek, PLUGAPI convention).
//
// Positions are 32-bit at the boundary (Seek returns the absolute position as
// a uint32_t), so a stream can address at most kMaxStreamBytes bytes; both
// streams refuse larger data with a qvl::Error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "plugin/PlugAbi.h"

namespace qvl {

// Every position a 32-bit stream offset can name: 4 GiB less one byte.
inline constexpr uint64_t kMaxStreamBytes = 0xFFFFFFFFull;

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

  protected:
    Stream(PlugStreamRead read, PlugStreamSeek seek, std::string name)
        : record_{read, nullptr, seek}, name_(std::move(name)) {}
    ~Stream() = default;

    PlugStream record_;
    std::string name_;
    uint64_t size_ = 0;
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

// A read-only file stream with its own read buffer: the module reads mask
// runs one byte at a time, and those reads and small forward seeks are
// served from the buffer without a system call.
class FileStream final : public Stream {
  public:
    static constexpr size_t kBufferBytes = 64 * 1024;

    // Opens the file; throws qvl::Error when it cannot be opened or read, or
    // is larger than kMaxStreamBytes.
    explicit FileStream(const std::filesystem::path& path);
    ~FileStream();

    uint64_t position() const { return pos_; }
    uint64_t systemReads() const { return systemReads_; }  // refills, for tests and benchmarks

  private:
    static int32_t PLUGAPI Read(PlugStream* s, void* buffer, int32_t count);
    static uint32_t PLUGAPI Seek(PlugStream* s, uint32_t offset, int32_t origin);
    int32_t read(uint8_t* out, int32_t count);
    size_t fill(uint8_t* out, uint64_t at, size_t count);  // reads at a file offset

    std::FILE* file_ = nullptr;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
    size_t bufferLength_ = 0;   // valid bytes in buffer_
    uint64_t pos_ = 0;          // the stream's position
    uint64_t filePos_ = 0;      // where the FILE stands
    uint64_t systemReads_ = 0;
};

}  // namespace qvl
