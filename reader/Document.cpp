// Recognition and GetImageInfo: both read the header from the start of the
// stream and apply the same header rules.
#include "platform/PlugMemory.h"
#include "reader/Reader.h"
#include "reader/StreamBytes.h"

namespace qvl {

Reason recognizeFile(PlugStream* stream) {
    if (stream == nullptr) return Reason::NoStream;
    stream->seek(stream, 0, PLUG_SEEK_SET);
    uint8_t bytes[kHeaderSize];
    DocumentHeader header{};
    const Reason reason = readHeader(bytes, readHeld(stream, bytes, kHeaderSize), &header);
    if (reason != Reason::None) return reason;
    // The signature follows the header directly: no seek in between.
    uint8_t signature[kSignatureSize];
    return checkSignature(signature, readHeld(stream, signature, kSignatureSize));
}

Reason readDocument(ReaderState& reader) {
    reader.documentReady = false;
    reader.layerReady = false;

    PlugStream* stream = reader.stream;
    stream->seek(stream, 0, PLUG_SEEK_SET);
    uint8_t bytes[kHeaderSize];
    DocumentHeader header{};
    const Reason reason = readHeader(bytes, readHeld(stream, bytes, kHeaderSize), &header);
    if (reason != Reason::None) return reason;

    const uint32_t recordBytes = static_cast<uint32_t>(header.layerCount) * kRecordSize;
    auto* records = static_cast<uint8_t*>(PlugAlloc(recordBytes));
    if (records == nullptr) return Reason::OutOfMemory;
    kivMemCopy(records, bytes + kRecordsOffset, recordBytes);

    if (reader.layerRecords != nullptr) PlugFree(reader.layerRecords);
    reader.layerRecords = records;
    reader.document = header;
    reader.currentLayer = 0;
    reader.documentReady = true;
    return Reason::None;
}

}  // namespace qvl
