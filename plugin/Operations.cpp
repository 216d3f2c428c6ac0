// The operations of the reader's table. Each runs the reader's operation,
// and on failure records PLUGERR_FORMAT and the reason and returns 0; on
// success it describes the result in the host's block. The names are those
// the host's table gives them.
#include <climits>

#include "platform/PlugMemory.h"
#include "plugin/PlugStruct.h"

namespace qvl {
namespace {

int32_t fail(PlugStruct* object, Reason reason) {
    object->errorCode = PLUGERR_FORMAT;
    object->reason = reason;
    return 0;
}

// Bounds are signed 32-bit values that wrap (two's complement) when a file
// places a layer beyond the 32-bit range.
int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Percent to 0..255, halves rounded upward; values whose scaled form leaves
// the 32-bit range are clamped to it.
int32_t scaledOpacity(int32_t percent) {
    int64_t value = (static_cast<int64_t>(percent) * 255 + 50) / 100;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

void describeDocument(const ReaderState& reader, ImageInfo& image) {
    const DocumentHeader& document = reader.document;
    image.size = sizeof(ImageInfo);
    image.hostValue4 = 8;
    image.layerCount = document.layerCount;
    image.hostValue12 = 1;
    image.hostValue16 = 0;
    image.hostValue20 = 1;
    image.bitsPerChannel = 8;
    image.channelCount = bytesPerPixel(document.bitDepth);
    image.hostValue32 = 0;
    image.canvasWidth = document.canvasWidth;
    image.canvasHeight = document.canvasHeight;
    image.hostValue1080 = 1;
}

// The host's edges have y growing downward from the canvas's top edge; the
// record places the layer by its distance from the bottom edge.
void describeLayer(const ReaderState& reader, LayerInfo& info) {
    const LayerGeometry& layer = reader.layer;
    const LayerRecord record = readLayerRecord(reader.layerRecords + reader.currentLayer * kRecordSize);
    const auto canvasHeight = static_cast<int32_t>(reader.document.canvasHeight);
    info.size = sizeof(LayerInfo);
    info.hostValue4 = 1;
    info.planeCount = layer.planeCount;
    info.hasMask = layer.hasMask ? 1 : 0;
    info.hostValue16 = 0;
    info.left = record.left;
    info.top = wrapSub(wrapSub(canvasHeight, record.bottomOffset), layer.height);
    info.right = wrapAdd(record.left, layer.width);
    info.bottom = wrapAdd(info.top, layer.height);
    info.planeRowBytes = layer.planeRowBytes;
    info.hostValue1072 = 2;
    info.property = record.property;
    info.opacity = scaledOpacity(record.opacityPercent);
    kivStrFromCStr(info.name, record.name);
}

int32_t PLUGAPI GetImageInfo(PlugStruct* object, ImageInfo* info) {
    const Reason reason = readDocument(object->state);
    if (reason != Reason::None) return fail(object, reason);
    ImageInfo image{};
    describeDocument(object->state, image);
    kivMemCopy(info, &image, copyOutBytes(info->size, sizeof(ImageInfo)));
    return 1;
}

int32_t PLUGAPI BeginLayer(PlugStruct* object, LayerInfo* info) {
    const Reason reason = beginLayer(object->state);
    if (reason != Reason::None) return fail(object, reason);
    describeLayer(object->state, object->layerInfo);
    kivMemCopy(info, &object->layerInfo, copyOutBytes(info->size, sizeof(LayerInfo)));
    return 1;
}

int32_t PLUGAPI ReadRows(PlugStruct* object, int32_t rowCount, uint8_t** planes, int32_t planeStride) {
    const Reason reason = readRows(object->state, rowCount, planes, planeStride);
    if (reason != Reason::None) return fail(object, reason);
    return rowCount;
}

int32_t PLUGAPI NextLayer(PlugStruct* object) {
    const Reason reason = nextLayer(object->state);
    if (reason != Reason::None) return fail(object, reason);
    return 1;
}

void PLUGAPI NoOp(PlugStruct*, int32_t, int32_t) {}

int32_t PLUGAPI UnsupportedOp(PlugStruct* object, int32_t) {
    return fail(object, Reason::UnsupportedOperation);
}

int32_t PLUGAPI ZeroOp(PlugStruct*, int32_t) { return 0; }

int32_t PLUGAPI GetErrorCode(PlugStruct* object) {
    if (object->errorCode == 0) object->errorCode = PLUGERR_UNKNOWN;
    return object->errorCode;
}

int32_t PLUGAPI Destroy(PlugStruct* object) {
    releaseBlocks(object->state);
    return PlugFree(object);
}

}  // namespace

void fillOperationTable(PlugStructHead& head) {
    head.getImageInfo = GetImageInfo;
    head.noOp2 = NoOp;
    head.noOp3 = NoOp;
    head.unsupported = UnsupportedOp;
    head.beginLayer = BeginLayer;
    head.readRows = ReadRows;
    head.nextLayer = NextLayer;
    head.destroy = Destroy;
    head.getErrorCode = GetErrorCode;
    head.zeroOp = ZeroOp;
}

}  // namespace qvl
