/*
 * Keeps the running totals that decide whether a job may go on reading a document, and turns user
 * input into limits and numbers into message text. A Budget holds its own Limits, and its refusals
 * are errors of kind Limit that start with the document's name. A Reservation stands for bytes
 * that reserve() has counted and hands them back when it is destroyed or assigned over. One mutex
 * guards the counters, while limits, file size and name stay as constructed.
 */
#include "host/base/Budget.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
// windows.h first: psapi.h takes its types from it.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on
#else
#include <sys/resource.h>
#endif

#include "host/base/Error.h"

namespace qvl {
namespace {

std::string scaled(double value, const char* unit) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

}  // namespace

// With suffixes allowed, "4G", "4GB" and "4GiB" all give 4 x 2^30 = 4294967296, while "4B" is
// refused because a unit letter must come first.
uint64_t parseLimit(const std::string& text, const std::string& what, bool sizeSuffixes) {
    if (text == "none") return kNoLimit;
    const auto bad = [&]() -> uint64_t {
        throw Error(what + " '" + text + "' is not " +
                        (sizeSuffixes ? "a size (a number, optionally with K, M or G) or 'none'"
                                      : "a whole number or 'none'"),
                    ErrorKind::Usage);
    };
    // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge number, so
    // the first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return bad();
    char* end = nullptr;
    // Only errno tells an overflow from a genuine largest value, and success does not reset it.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0) return bad();
    uint64_t unit = 1;
    std::string rest(end);
    if (sizeSuffixes && !rest.empty()) {
        const char s = rest[0];
        unit = s == 'K' || s == 'k'   ? uint64_t{1} << 10
               : s == 'M' || s == 'm' ? uint64_t{1} << 20
               : s == 'G' || s == 'g' ? uint64_t{1} << 30
                                      : 0;
        rest = rest.substr(1);
        if (rest == "iB" || rest == "B") rest.clear();
    }
    // A zero unit marks an unknown letter and must be turned away before the division below. For G
    // the largest number that passes is 17179869183, since one more would make 2^64.
    if (unit == 0 || !rest.empty()) return bad();
    if (value > UINT64_MAX / unit) return bad();
    return value * unit;
}

Limits Limits::fromEnvironment() {
    Limits limits;
    if (const char* m = std::getenv("QVL_MAX_MEMORY"); m != nullptr && *m != '\0')
        limits.memoryBytes = parseLimit(m, "QVL_MAX_MEMORY", true);
    if (const char* p = std::getenv("QVL_MAX_PIXELS"); p != nullptr && *p != '\0')
        limits.pixels = parseLimit(p, "QVL_MAX_PIXELS", false);
    return limits;
}

std::string byteText(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes >= (uint64_t{1} << 30)) return scaled(b / (1 << 30), "GiB");
    if (bytes >= (uint64_t{1} << 20)) return scaled(b / (1 << 20), "MiB");
    if (bytes >= (uint64_t{1} << 10)) return scaled(b / (1 << 10), "KiB");
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string pixelText(uint64_t pixels) {
    const double p = static_cast<double>(pixels);
    if (pixels >= 1000000000) return scaled(p / 1e9, "gigapixels");
    if (pixels >= 1000000) return scaled(p / 1e6, "megapixels");
    return std::to_string(pixels) + (pixels == 1 ? " pixel" : " pixels");
}

// The division finds an overflow without computing the product; a zero a is exempt because nothing
// can be divided by it.
uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string& what) {
    if (a != 0 && b > UINT64_MAX / a) fail(what, "its size does not fit 64 bits", ErrorKind::Limit);
    return a * b;
}

size_t checkedSize(uint64_t bytes, const std::string& what, uint64_t sizeMax) {
    // A caller can lower the ceiling but not raise it past SIZE_MAX, so the final cast loses no
    // bits.
    if (sizeMax > SIZE_MAX) sizeMax = SIZE_MAX;
    if (bytes > sizeMax)
        fail(what, "needs " + byteText(bytes) + ", more than this process can address", ErrorKind::Limit);
    return static_cast<size_t>(bytes);
}

uint64_t peakResidentBytes() {
#if defined(_WIN32)
    // The peak working set: the most of the process's memory that was in
    // RAM at once, as the high-water mark of the resident size is on Linux.
    // From kernel32 (the K32 name), not psapi.dll.
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<uint64_t>(counters.PeakWorkingSetSize);
#else
    // The kernel gives this value in units of 1024 bytes. Without /proc or the line, getrusage
    // answers instead.
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "VmHWM:", 6) == 0) found = std::sscanf(line + 6, "%llu", &kib) == 1;
        std::fclose(f);
        if (found) return uint64_t{kib} * 1024;
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
#endif
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // Emptying the source keeps its destructor from returning the same bytes again. In r =
        // budget.reserve(...) the new bytes are counted before the old ones go back, so both must
        // fit the limit for a moment.
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
        other.bytes_ = 0;
    }
    return *this;
}

// Clearing the fields makes a second call do nothing. The pointer does not own the Budget, which
// must outlive its reservations.
void Reservation::release() noexcept {
    if (budget_ != nullptr) budget_->release(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
}

Budget::Budget(Limits limits, uint64_t fileSize, std::string name)
    : limits_(std::move(limits)), fileSize_(fileSize), name_(std::move(name)) {}

void Budget::release(uint64_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    reserved_ -= bytes;
}

uint64_t Budget::reserved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserved_;
}

uint64_t Budget::peakReserved() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

void Budget::chargeStored(uint64_t storedBytes, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A total below stored_ means the addition wrapped. For a 1000-byte file with 600 charged, 400
    // more passes and 401 is refused. Nothing lowers stored_ later: it counts the whole job, not
    // what is held at once.
    const uint64_t total = stored_ + storedBytes;
    if (total < stored_ || total > fileSize_)
        fail(name_,
             what + ": the layers read together store " + byteText(total) + ", more than the file's " +
                 byteText(fileSize_) +
                 " (their blocks overlap); refused so a small file cannot decode to "
                 "much more than it holds",
             ErrorKind::Limit);
    stored_ = total;
}

void Budget::claimMaskBlock(uint32_t offset, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated offset is refused whoever claims it, so a layer must claim its block once per
    // job.
    for (uint32_t claimed : maskBlocks_)
        if (claimed == offset)
            fail(name_,
                 what + ": its mask block at byte " + std::to_string(offset) +
                     " is another layer's too (their blocks overlap); refused so a small file cannot decode "
                     "to "
                     "much more than it holds",
                 ErrorKind::Limit);
    maskBlocks_.push_back(offset);
}

Reservation Budget::reserve(uint64_t bytes, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first test keeps the subtraction from wrapping. With a limit of 100 and 70 reserved, 30
    // passes and 31 is refused. Check and addition share one lock, so two threads cannot both take
    // the last bytes.
    if (bytes > limits_.memoryBytes || reserved_ > limits_.memoryBytes - bytes)
        fail(name_,
             what + " needs " + byteText(bytes) + (reserved_ != 0 ? " more" : "") +
                 ", more than the memory limit of " + byteText(limits_.memoryBytes) + " allows (" +
                 limits_.memoryHint + ")",
             ErrorKind::Limit);
    reserved_ += bytes;
    if (reserved_ > peak_) peak_ = reserved_;
    return Reservation(this, bytes);
}

void Budget::checkPixels(uint64_t width, uint64_t height, const std::string& what) const {
    // The limit itself is allowed: 16384 x 16384 is exactly the default 2^28 and passes.
    const uint64_t pixels = checkedProduct(width, height, name_);
    if (pixels > limits_.pixels)
        fail(name_,
             what + " of " + std::to_string(width) + "x" + std::to_string(height) + " is " +
                 pixelText(pixels) + ", more than the limit of " + pixelText(limits_.pixels) + " (" +
                 limits_.pixelHint + ")",
             ErrorKind::Limit);
}

}  // namespace qvl
