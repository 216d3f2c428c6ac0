#include "reader/MaskDecoder.h"

#include "platform/kivPltfm.h"

namespace qvl {
namespace {

// The run stream ended inside the row: what Read delivered of the last
// request stays, the rest of the row becomes zero, and nothing is carried.
int32_t endOfRuns(uint8_t* row, int64_t done, int64_t width, int32_t delivered, int64_t asked,
                  int32_t* pendingCount) {
    const int64_t kept = delivered > 0 && delivered <= asked ? delivered : 0;
    kivMemZero(row + done + kept, static_cast<uint32_t>(width - done - kept));
    *pendingCount = 0;
    return 0;
}

bool readByte(PlugStream* stream, uint8_t* byte) { return stream->read(stream, byte, 1) == 1; }

}  // namespace

int32_t decodeMaskRow(PlugStream* stream, uint8_t* row, int32_t width, uint32_t* pendingValue,
                      int32_t* pendingCount) {
    if (width <= 0) return 1;
    const int64_t rowBytes = width;
    int64_t done = 0;

    // Bytes owed by a run cut at the end of the previous row come first.
    const int64_t owed = *pendingCount;
    if (owed > 0) {
        const auto value = static_cast<uint8_t>(*pendingValue);
        if (owed > rowBytes) {
            kivMemSet(row, value, static_cast<uint32_t>(rowBytes));
            *pendingCount = static_cast<int32_t>(owed - rowBytes);
            return 1;
        }
        kivMemSet(row, value, static_cast<uint32_t>(owed));
        done = owed;
        *pendingCount = 0;
    } else if (owed < 0) {
        const int64_t literal = -owed;
        const int64_t now = literal > rowBytes ? rowBytes : literal;
        const int32_t got = stream->read(stream, row, static_cast<int32_t>(now));
        if (got != now) return endOfRuns(row, 0, rowBytes, got, now, pendingCount);
        if (literal > rowBytes) {
            *pendingCount = static_cast<int32_t>(-(literal - rowBytes));
            return 1;
        }
        done = literal;
        *pendingCount = 0;
    }

    while (done < rowBytes) {
        uint8_t length;
        uint8_t value;
        if (!readByte(stream, &length) || !readByte(stream, &value)) {
            return endOfRuns(row, done, rowBytes, 0, 0, pendingCount);
        }
        const int64_t run = length != 0 ? length : value;
        int64_t now = run;
        if (done + run > rowBytes) {
            now = rowBytes - done;
            if (length != 0) *pendingValue = value;
            *pendingCount = static_cast<int32_t>(length != 0 ? done + run - rowBytes : -(done + run - rowBytes));
        }
        if (length != 0) {
            kivMemSet(row + done, value, static_cast<uint32_t>(now));
        } else {
            const int32_t got = stream->read(stream, row + done, static_cast<int32_t>(now));
            if (got != now) return endOfRuns(row, done, rowBytes, got, now, pendingCount);
        }
        done += now;
    }
    return 1;
}

}  // namespace qvl
