// What reading a document may cost the process that reads it.
//
// A file manager runs the thumbnailer on every file it is shown, GIMP opens
// whatever a user double-clicks and scripts run qvl on downloads, so no
// document may make its reader allocate or work more than the file really
// holds. Every reader of ours (the tool, the integrations, the Python
// package) goes through one Budget per job, with these rules:
//
//  - Backing. A layer's rows are decoded only when the file holds them: its
//    pixel block lies inside the file and stores at least one bit per
//    pixel. What a shown layer decodes to, its colour planes and its mask,
//    is at most kDecodeFactor times its stored bytes: an 8-bit row stores at
//    least one byte per pixel and decodes to one gray byte and one mask
//    byte; a 24-bit row stores three and decodes to four. Padding to 4
//    bytes only makes the stored side larger.
//  - Decoded total. The stored bytes of all layers that one job decodes
//    add up to at most the file's size, and no two of them have their mask
//    block in the same place. Honest documents keep every block apart, so
//    this holds for them; blocks shared by several layers would otherwise
//    multiply what a small file decodes to. Together with the rule above, a
//    job decodes at most kDecodeFactor x the file's size, and reads each
//    stored row once and each run stream as far as its own mask rows need.
//  - Memory. Every allocation whose size comes from a document is reserved
//    against the memory limit before it is made.
//  - Pixels. Work at the canvas's full size (flattening, a full-size
//    picture) is refused above the pixel limit before it starts; reduced
//    sizes (thumbnails, previews) cost what the file holds and are not
//    subject to it.
//
// Every size computed from a document is computed in checked 64-bit
// arithmetic and refused when it does not fit size_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qvl {

inline constexpr uint64_t kDecodeFactor = 2;
// 16384 x 16384: the largest canvas that desktop image tools open by default
// are of this order.
inline constexpr uint64_t kDefaultPixelLimit = uint64_t{1} << 28;
inline constexpr uint64_t kDefaultMemoryLimit = uint64_t{2} << 30;  // 2 GiB
inline constexpr uint64_t kNoLimit = UINT64_MAX;

struct Limits {
    uint64_t memoryBytes = kDefaultMemoryLimit;
    uint64_t pixels = kDefaultPixelLimit;
    // How a user raises each limit, named in the refusal's message.
    std::string memoryHint = "QVL_MAX_MEMORY";
    std::string pixelHint = "QVL_MAX_PIXELS";

    // The defaults, changed by QVL_MAX_MEMORY (bytes, or with a K, M or G
    // suffix) and QVL_MAX_PIXELS (a count, or "none") where they are set.
    // Throws qvl::Error (usage) for a value that is not a size.
    static Limits fromEnvironment();
};

// Parses a limit as a user writes it: a whole number, optionally with a K,
// M or G suffix (powers of 1024) when `sizeSuffixes`, or "none" for no limit.
// Throws qvl::Error (usage) naming `what` otherwise.
uint64_t parseLimit(const std::string& text, const std::string& what, bool sizeSuffixes);

// "1.5 GiB", "12.0 MiB", "300 bytes": a size for messages.
std::string byteText(uint64_t bytes);
// "268 megapixels", "4.3 gigapixels"
std::string pixelText(uint64_t pixels);

// a * b, or a qvl::Error (limit) naming `what` when the product leaves 64 bits.
uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string& what);
// A size as size_t, or a qvl::Error (limit) naming `what` when it exceeds
// sizeMax (SIZE_MAX by default; tests pass a 32-bit limit).
size_t checkedSize(uint64_t bytes, const std::string& what, uint64_t sizeMax = SIZE_MAX);

// The process's peak resident size so far, in bytes: the high-water mark
// of its own memory (VmHWM on Linux, which a new program does not inherit
// from the process that started it), else what getrusage says.
uint64_t peakResidentBytes();

class Budget;

// Memory reserved against a Budget, given back when this is destroyed.
class Reservation {
  public:
    Reservation() = default;
    ~Reservation() { release(); }
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
        other.budget_ = nullptr;
        other.bytes_ = 0;
    }
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

    uint64_t bytes() const { return bytes_; }
    void release() noexcept;

  private:
    friend class Budget;
    Reservation(Budget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Budget* budget_ = nullptr;
    uint64_t bytes_ = 0;
};

// One job's budget over one document of `fileSize` bytes named `name`.
// Its threads may reserve and release at the same time.
class Budget {
  public:
    Budget(Limits limits, uint64_t fileSize, std::string name);
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    const Limits& limits() const { return limits_; }
    uint64_t fileSize() const { return fileSize_; }
    const std::string& name() const { return name_; }

    // Charges `storedBytes` of a layer about to be decoded against the
    // decoded total; throws qvl::Error (limit) naming `what` when the layers
    // of this job would together decode more than the file stores.
    void chargeStored(uint64_t storedBytes, const std::string& what);
    // Claims a layer's mask block, at `offset` in the file, for decoding;
    // throws qvl::Error (limit) naming `what` when another layer of this job
    // claimed the same block.
    void claimMaskBlock(uint32_t offset, const std::string& what);

    // Reserves memory for an allocation of `bytes`; throws qvl::Error
    // (limit) naming `what` and the amount when it would pass the limit.
    Reservation reserve(uint64_t bytes, const std::string& what);
    uint64_t reserved() const;
    uint64_t peakReserved() const;

    // Throws qvl::Error (limit) when full-size work on width x height pixels
    // passes the pixel limit.
    void checkPixels(uint64_t width, uint64_t height, const std::string& what) const;

  private:
    friend class Reservation;
    void release(uint64_t bytes) noexcept;

    mutable std::mutex mutex_;
    Limits limits_;
    uint64_t fileSize_;
    std::string name_;
    uint64_t stored_ = 0;
    std::vector<uint32_t> maskBlocks_;
    uint64_t reserved_ = 0;
    uint64_t peak_ = 0;
};

}  // namespace qvl
