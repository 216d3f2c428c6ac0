// GetImageInfo: reads the document header once more, keeps the block offsets
// and the records of the layers that exist, and describes the document.
#include "platform/PlugMemory.h"
#include "plugin/PlugStruct.h"

using namespace qvl;

int32_t PLUGAPI GetImageInfo(PlugStruct* reader, ImageInfo* info) {
    PlugStream* stream = streamOf(reader);
    reader->imageInfoReady = 0;
    reader->layerReady = 0;

    stream->seek(stream, 0, PLUG_SEEK_SET);
    uint8_t header[kHeaderSize];
    // The stream may have changed since recognition: nothing of a short
    // header is used, and the count is checked again.
    if (stream->read(stream, header, kHeaderSize) != kHeaderSize) return failFormat(reader);
    const int32_t layerCount = readLE32s(header + kLayerCountOffset);
    if (layerCount < 0 || layerCount > kMaxLayers) return failFormat(reader);

    for (int32_t i = 0; i < kMaxLayers; ++i) {
        const uint8_t* entry = header + kLocatorsOffset + i * kLocatorSize;
        reader->locators[i].dataOffset = readLE32(entry + kLocatorDataOffset);
        reader->locators[i].maskOffset = readLE32(entry + kLocatorMaskOffset);
    }

    if (reader->layerRecords != nullptr) {
        PlugFree(reader->layerRecords);
        reader->layerRecords = nullptr;
    }
    const uint32_t recordBytes = static_cast<uint32_t>(layerCount) * kRecordSize;
    reader->layerRecords = static_cast<uint8_t*>(PlugAlloc(recordBytes));
    if (reader->layerRecords == nullptr) return failFormat(reader);
    reader->currentLayer = 0;
    kivMemCopy(reader->layerRecords, header + kRecordsOffset, recordBytes);

    ImageInfo& image = reader->imageInfo;
    image.size = sizeof(ImageInfo);
    image.hostValue4 = 8;
    image.layerCount = layerCount;
    image.hostValue12 = 1;
    image.hostValue16 = 0;
    image.hostValue20 = 1;
    image.hostValue32 = 0;
    image.canvasWidth = readLE16(header + kCanvasWidthOffset);
    image.canvasHeight = readLE16(header + kCanvasHeightOffset);
    image.hostValue1080 = 1;

    const uint16_t bitDepth = readLE16(header + kBitDepthOffset);
    if (bitDepth == 24) {
        image.channelCount = 3;
    } else if (bitDepth == 8) {
        image.channelCount = 1;
    } else {
        return failFormat(reader);
    }
    image.bitsPerChannel = 8;

    kivMemCopy(info, &image, copyOutBytes(info->size, sizeof(ImageInfo)));
    reader->imageInfoReady = 1;
    return 1;
}
