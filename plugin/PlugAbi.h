// The module's public face: the records a host exchanges with kivQvlv1.fll
// and the layout of the head of a reader object.
//
// This is the only module header a host includes. Every record here is laid
// out byte for byte as the host sees it, little-endian, with 32-bit fields and
// pointer-sized slots; the static_asserts hold for 4- and 8-byte pointers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/PlugCall.h"
#include "platform/PlugStream.h"

extern "C" {

// Error codes recorded in a reader and reported by GetErrorCode.
enum : int32_t {
    PLUGERR_FORMAT = -60,   // recorded by every operation that fails
    PLUGERR_UNKNOWN = -82,  // reported when nothing was recorded
};

// Descriptor of the module, copied out by GetPlugInfo. 1080 bytes.
struct PlugInfo {
    int32_t size;            // 1080
    uint32_t hostValues[4];  // 1, 8, 0, 1
    uint32_t zero[5];
    uint16_t formatText[260];   // "Qvl Version 1.0(*.QVL)"
    uint16_t filePattern[260];  // "*.QVL"
};

// Description of a document, copied out by GetImageInfo. 1084 bytes.
struct ImageInfo {
    int32_t size;         // 1084
    uint32_t hostValue4;  // 8
    int32_t layerCount;
    uint32_t hostValue12;     // 1
    uint32_t hostValue16;     // 0
    uint32_t hostValue20;     // 1
    uint32_t bitsPerChannel;  // 8
    uint32_t channelCount;    // 3 for 24-bit documents, 1 for 8-bit
    uint32_t hostValue32;     // 0
    uint8_t zero36[1032];
    uint32_t canvasWidth;
    uint32_t canvasHeight;
    uint32_t zero1076;
    uint32_t hostValue1080;  // 1
};

// Description of the current layer, copied out by BeginLayer. 1604 bytes.
// Bounds have y growing downward from the canvas's top edge.
struct LayerInfo {
    int32_t size;         // 1604
    uint32_t hostValue4;  // 1
    int32_t planeCount;   // 3 (24-bit) or 1, plus 1 with a mask
    uint32_t hasMask;
    uint32_t hostValue16;  // 0
    uint8_t zero20[1032];
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    int32_t planeRowBytes;   // largest number of bytes ReadRows puts in a plane row
    uint32_t hostValue1072;  // 2
    uint32_t property;
    int32_t opacity;     // 0..255 for 0..100 percent
    uint16_t name[260];  // UTF-16, zero-terminated
};

struct PlugStruct;  // the reader; only its head is visible to the host

typedef int32_t(PLUGAPI* PlugGetImageInfoOp)(PlugStruct* reader, ImageInfo* info);
typedef void(PLUGAPI* PlugNoOpOp)(PlugStruct* reader, int32_t a, int32_t b);
typedef int32_t(PLUGAPI* PlugUnsupportedOp)(PlugStruct* reader, int32_t a);
typedef int32_t(PLUGAPI* PlugBeginLayerOp)(PlugStruct* reader, LayerInfo* info);
typedef int32_t(PLUGAPI* PlugReadRowsOp)(PlugStruct* reader, int32_t rowCount, uint8_t** planes,
                                         int32_t planeStride);
typedef int32_t(PLUGAPI* PlugNextLayerOp)(PlugStruct* reader);
typedef int32_t(PLUGAPI* PlugDestroyOp)(PlugStruct* reader);
typedef int32_t(PLUGAPI* PlugGetErrorCodeOp)(PlugStruct* reader);
typedef int32_t(PLUGAPI* PlugZeroOp)(PlugStruct* reader, int32_t a);

// The head of every reader: the operation table itself (each slot holds the
// address of an operation), then readMode and the host's stream.
struct PlugStructHead {
    PlugGetImageInfoOp getImageInfo;  // slot 0
    void* slot1;                      // slot 1, null
    PlugNoOpOp noOp2;                 // slot 2
    PlugNoOpOp noOp3;                 // slot 3
    PlugUnsupportedOp unsupported;    // slot 4
    PlugBeginLayerOp beginLayer;      // slot 5
    PlugReadRowsOp readRows;          // slot 6
    void* slots7to14[8];              // slots 7 to 14, null
    PlugNextLayerOp nextLayer;        // slot 15
    PlugDestroyOp destroy;            // slot 16
    PlugGetErrorCodeOp getErrorCode;  // slot 17
    PlugZeroOp zeroOp;                // slot 18
    int32_t readMode;                 // 1 when GetPlugStruct got mode 0
    PlugStream* stream;               // the host's stream
};

// The two exports.
typedef int32_t(PLUGAPI* GetPlugInfoFn)(PlugInfo* info);
typedef PlugStruct*(PLUGAPI* GetPlugStructFn)(PlugStream* stream, int32_t mode, int32_t variant);

PLUG_EXPORT int32_t PLUGAPI GetPlugInfo(PlugInfo* info);
PLUG_EXPORT PlugStruct* PLUGAPI GetPlugStruct(PlugStream* stream, int32_t mode, int32_t variant);

}  // extern "C"

// Slot n of the table lies at n pointer sizes from the start of the reader.
inline constexpr size_t kPlugSlotSize = sizeof(void*);
inline constexpr int kPlugSlotCount = 19;

static_assert(sizeof(PlugInfo) == 1080);
static_assert(offsetof(PlugInfo, hostValues) == 4);
static_assert(offsetof(PlugInfo, zero) == 20);
static_assert(offsetof(PlugInfo, formatText) == 40);
static_assert(offsetof(PlugInfo, filePattern) == 560);

static_assert(sizeof(ImageInfo) == 1084);
static_assert(offsetof(ImageInfo, hostValue4) == 4);
static_assert(offsetof(ImageInfo, layerCount) == 8);
static_assert(offsetof(ImageInfo, hostValue12) == 12);
static_assert(offsetof(ImageInfo, hostValue16) == 16);
static_assert(offsetof(ImageInfo, hostValue20) == 20);
static_assert(offsetof(ImageInfo, bitsPerChannel) == 24);
static_assert(offsetof(ImageInfo, channelCount) == 28);
static_assert(offsetof(ImageInfo, hostValue32) == 32);
static_assert(offsetof(ImageInfo, zero36) == 36);
static_assert(offsetof(ImageInfo, canvasWidth) == 1068);
static_assert(offsetof(ImageInfo, canvasHeight) == 1072);
static_assert(offsetof(ImageInfo, zero1076) == 1076);
static_assert(offsetof(ImageInfo, hostValue1080) == 1080);

static_assert(sizeof(LayerInfo) == 1604);
static_assert(offsetof(LayerInfo, hostValue4) == 4);
static_assert(offsetof(LayerInfo, planeCount) == 8);
static_assert(offsetof(LayerInfo, hasMask) == 12);
static_assert(offsetof(LayerInfo, hostValue16) == 16);
static_assert(offsetof(LayerInfo, zero20) == 20);
static_assert(offsetof(LayerInfo, left) == 1052);
static_assert(offsetof(LayerInfo, top) == 1056);
static_assert(offsetof(LayerInfo, right) == 1060);
static_assert(offsetof(LayerInfo, bottom) == 1064);
static_assert(offsetof(LayerInfo, planeRowBytes) == 1068);
static_assert(offsetof(LayerInfo, hostValue1072) == 1072);
static_assert(offsetof(LayerInfo, property) == 1076);
static_assert(offsetof(LayerInfo, opacity) == 1080);
static_assert(offsetof(LayerInfo, name) == 1084);

static_assert(offsetof(PlugStructHead, getImageInfo) == 0 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, slot1) == 1 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, noOp2) == 2 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, noOp3) == 3 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, unsupported) == 4 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, beginLayer) == 5 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, readRows) == 6 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, slots7to14) == 7 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, nextLayer) == 15 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, destroy) == 16 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, getErrorCode) == 17 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, zeroOp) == 18 * kPlugSlotSize);
static_assert(offsetof(PlugStructHead, readMode) == kPlugSlotCount * kPlugSlotSize);
// stream follows readMode at the next pointer boundary: 80 with 4-byte pointers.
static_assert(offsetof(PlugStructHead, stream) ==
              (kPlugSlotCount * kPlugSlotSize + 4 + kPlugSlotSize - 1) / kPlugSlotSize * kPlugSlotSize);
static_assert(sizeof(void*) != 4 || offsetof(PlugStructHead, readMode) == 76);
static_assert(sizeof(void*) != 4 || offsetof(PlugStructHead, stream) == 80);
