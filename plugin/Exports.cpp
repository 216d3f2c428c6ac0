// The module's two exports, its descriptor and the recognition test.
#include "platform/PlugMemory.h"
#include "plugin/PlugStruct.h"

namespace {

constexpr PlugInfo makePlugInfo() {
    PlugInfo info{};
    info.size = sizeof(PlugInfo);
    info.hostValues[0] = 1;
    info.hostValues[1] = 8;
    info.hostValues[2] = 0;
    info.hostValues[3] = 1;
    const char16_t formatText[] = u"Qvl Version 1.0(*.QVL)";
    const char16_t filePattern[] = u"*.QVL";
    for (size_t i = 0; formatText[i] != 0; ++i) info.formatText[i] = formatText[i];
    for (size_t i = 0; filePattern[i] != 0; ++i) info.filePattern[i] = filePattern[i];
    return info;
}

constexpr PlugInfo kPlugInfo = makePlugInfo();

// Exact comparison of the signature bytes: every one of the 30 must match.
bool signatureMatches(const uint8_t* text) {
    for (int32_t i = 0; i < qvl::kSignatureSize; ++i) {
        if (text[i] != static_cast<uint8_t>(qvl::kSignature[i])) return false;
    }
    return true;
}

}  // namespace

int32_t RecognizeFile(PlugStream* stream) {
    if (stream == nullptr) return 0;
    stream->seek(stream, 0, PLUG_SEEK_SET);
    uint8_t header[qvl::kHeaderSize];
    if (stream->read(stream, header, qvl::kHeaderSize) != qvl::kHeaderSize) return 0;
    uint16_t bitDepth = qvl::readLE16(header + qvl::kBitDepthOffset);
    if (bitDepth != 8 && bitDepth != 24) return 0;
    int32_t layerCount = qvl::readLE32s(header + qvl::kLayerCountOffset);
    if (layerCount < 0 || layerCount > qvl::kMaxLayers) return 0;
    // The signature follows the header directly: no seek in between.
    uint8_t text[qvl::kSignatureSize];
    if (stream->read(stream, text, qvl::kSignatureSize) != qvl::kSignatureSize) return 0;
    return signatureMatches(text) ? 1 : 0;
}

extern "C" {

PLUG_EXPORT int32_t PLUGAPI GetPlugInfo(PlugInfo* info) {
    kivMemCopy(info, &kPlugInfo, copyOutBytes(info->size, sizeof(PlugInfo)));
    return 1;
}

PLUG_EXPORT PlugStruct* PLUGAPI GetPlugStruct(PlugStream* stream, int32_t mode, int32_t variant) {
    if (mode == 1) return nullptr;
    if (variant != 0 && variant != 8) return nullptr;
    if (RecognizeFile(stream) == 0) return nullptr;
    auto* reader = static_cast<PlugStruct*>(PlugAlloc(sizeof(PlugStruct)));
    if (reader == nullptr) return nullptr;
    kivMemZero(reader, sizeof(PlugStruct));
    PlugStructHead& head = reader->head;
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
    head.readMode = mode == 0 ? 1 : 0;
    head.stream = stream;
    return reader;
}

}  // extern "C"
