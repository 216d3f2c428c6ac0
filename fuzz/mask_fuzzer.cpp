// Fuzz target: the mask run decoder alone.
//
// Input layout:
//   0  2  width: low 10 bits are the row width (0..1023); the top bit makes it negative
//   2  1  rows to decode, 1 + (byte % 16)
//   3  2  carried count at the start, (value % 509) - 254: -254..254
//   5  1  carried repeat value at the start
//   6  .. the run stream
//
// Every row goes into a heap block of exactly the row's width, so any byte
// written beyond it is caught. Each row is compared with a flat reference
// decoding of the same stream, and the carried state with what the
// reference still owes, which must stay within -254..254.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "reader/MaskDecoder.h"

namespace {

constexpr size_t kControlBytes = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes) return 0;
    const uint16_t widthBits = static_cast<uint16_t>(data[0] | (data[1] << 8));
    int32_t width = widthBits & 0x3FF;
    if ((widthBits & 0x8000) != 0) width = -width - 1;
    const int rows = 1 + data[2] % 16;
    // What a run before the first row owes: -254 to 254, repeats of the
    // value above 0, literal bytes below.
    const int32_t startCount = static_cast<int32_t>((data[3] | (data[4] << 8)) % 509) - 254;
    qvl::MaskRun owed = qvl::kNoRun;
    if (startCount > 0) owed = {qvl::MaskRun::Kind::Repeat, data[5], static_cast<uint16_t>(startCount)};
    if (startCount < 0) owed = {qvl::MaskRun::Kind::Literal, 0, static_cast<uint16_t>(-startCount)};

    FuzzStream stream;
    stream.data = data + kControlBytes;
    stream.avail = size - kControlBytes;

    RunSource reference;
    reference.data = stream.data;
    reference.avail = stream.avail;
    if (startCount > 0) {
        reference.repeatLeft = startCount;
        reference.repeatValue = data[5];
    } else {
        reference.literalLeft = -startCount;
    }

    for (int r = 0; r < rows; ++r) {
        const size_t rowBytes = width > 0 ? static_cast<size_t>(width) : 0;
        auto* row = static_cast<uint8_t*>(std::malloc(rowBytes == 0 ? 1 : rowBytes));
        std::vector<uint8_t> expected(rowBytes);
        bool complete = true;
        for (size_t k = 0; k < rowBytes; ++k) {
            const int b = complete ? reference.next() : -1;
            if (b < 0) complete = false;
            expected[k] = b < 0 ? 0 : static_cast<uint8_t>(b);
        }
        const qvl::MaskRun before = owed;
        const uint64_t readsBefore = stream.reads;

        const int32_t result = qvl::decodeMaskRow(stream.stream(), row, width, &owed);

        if (width <= 0) {
            FUZZ_CHECK(result == 1, "width %d gave %d", width, result);
            FUZZ_CHECK(stream.reads == readsBefore && stream.seeks == 0, "width %d read the stream", width);
            FUZZ_CHECK(owed == before, "width %d changed the carried state", width);
        } else {
            FUZZ_CHECK(result == (complete ? 1 : 0), "row %d: result %d, the run stream %s", r, result,
                       complete ? "sufficed" : "ended early");
            FUZZ_CHECK(std::memcmp(row, expected.data(), rowBytes) == 0, "row %d of width %d differs", r,
                       width);
            FUZZ_CHECK(stream.pos == reference.pos, "row %d: stream at %llu, expected %llu", r,
                       static_cast<unsigned long long>(stream.pos),
                       static_cast<unsigned long long>(reference.pos));
            const int32_t want = complete ? reference.owed() : 0;
            const int32_t got = owed.kind == qvl::MaskRun::Kind::Repeat    ? owed.count
                                : owed.kind == qvl::MaskRun::Kind::Literal ? -int32_t(owed.count)
                                                                           : 0;
            FUZZ_CHECK(got == want, "row %d: carried count %d, expected %d", r, got, want);
            FUZZ_CHECK(owed.count <= 254 && (owed.count == 0) == (owed.kind == qvl::MaskRun::Kind::None),
                       "carried count %u of kind %d", unsigned(owed.count), int(owed.kind));
            if (owed.kind == qvl::MaskRun::Kind::Repeat) {
                FUZZ_CHECK(owed.value == reference.repeatValue, "row %d: carried value %u, expected %u", r,
                           unsigned(owed.value), unsigned(reference.repeatValue));
            }
        }
        FUZZ_CHECK(stream.seeks == 0, "the decoder seeked");
        std::free(row);
        if (!complete) {
            // The module drops what was owed; so does the reference.
            reference.repeatLeft = 0;
            reference.literalLeft = 0;
        }
    }
    return 0;
}
